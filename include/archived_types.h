// Archive forms of the types a kernel archive holds besides plain numbers and raw blocks:
// the keys and the registry of named variables, the compute-block tree and the base of
// the external-function objects. (Option pairs and the handles need nothing here: a pair
// and an enumeration have the archive library's own forms, and the handles archive their
// slot themselves.)
//
// Each type has one operation for both directions, its fields in one fixed order, and
// keeps class version 0. The registry is reached through a plain shared pointer, the
// blocks and the external-function objects through polymorphic ones: a pointer whose
// object is of a derived class that has no export key (a solver block, a Python callable)
// makes the archive library throw its unregistered-class error, so such a kernel set
// cannot be archived. The one export key, that of the lower-bound search object, is
// registered with that class, in one unit after the archive headers.
#pragma once

#include <boost/serialization/map.hpp>
#include <boost/serialization/shared_ptr.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>
#include <boost/serialization/vector.hpp>

#include "archive_input.h"
#include "arg_registry.h"
#include "computeblocks/compute_block.h"
#include "external_function.h"

namespace qivo {

// Name, named flag (0 or 1), then the three numbers.
template <class Archive, bool Input>
void serialize(Archive& archive, VarID<Input>& key, unsigned /*version*/) {
    bool named = key.hasName != 0;
    archiveinput::sized(archive, key.name, "key name");
    archive & named & key.key1 & key.key2 & key.key3;
    key.hasName = named;
}

// Named inputs, named diff variables, named outputs.
template <class Archive>
void serialize(Archive& archive, QIVOFunctionArgRegistry& registry, unsigned /*version*/) {
    archive & registry.inputs & registry.diffVariables & registry.outputs;
}

// Kind, first and last stage, name, children in order.
template <class Archive>
void serialize(Archive& archive, ComputeBlock& block, unsigned /*version*/) {
    archive & block.kind & block.first & block.last;
    archiveinput::sized(archive, block.name, "block name");
    archive & block.children;
}

// Nothing of its own: only its class information, as the base part of a derived object.
template <class Archive>
void serialize(Archive& /*archive*/, ConstStateExtFunc& /*object*/, unsigned /*version*/) {}

}  // namespace qivo
