// Archive forms of the types a kernel archive holds besides plain numbers and raw blocks:
// the keys and the registry of named variables, the compute-block tree and the
// external-function objects. (Option pairs and the handles need nothing here: a pair and
// an enumeration have the archive library's own forms, and the handles archive their
// slot themselves.)
//
// Each type has one operation for both directions, its fields in one fixed order, and
// keeps class version 0. The registry is reached through a plain shared pointer, the
// blocks and the external-function objects through polymorphic ones: a pointer whose
// object is of a derived class that has no export key (a solver block, a Python callable)
// makes the archive library throw its unregistered-class error, so such a kernel set
// cannot be archived. The one export key, that of the lower-bound search, is declared
// here and implemented in one unit of the core (external_function_archive.cpp), which
// the archive reaches through archivedCallbacks.
//
// The archive library makes the objects it reads through pointers and lets go of one
// whose fields fail to read; their operations release it themselves (ownedByTheRead).
#pragma once

#include <boost/serialization/base_object.hpp>
#include <boost/serialization/export.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/shared_ptr.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>
#include <boost/serialization/vector.hpp>

#include "archive_input.h"
#include "arg_registry.h"
#include "computeblocks/compute_block.h"
#include "external_function.h"
#include "random_lower_bound.h"

namespace qivo {

// Reads `object`'s fields by `read`; an object that the archive library made for a
// pointer (the only way these types are read) and whose fields fail to read is released
// here, as nothing else owns it yet.
template <class Archive, class T, class Read>
void ownedByTheRead(T& object, Read&& read) {
    if constexpr (Archive::is_loading::value) {
        try {
            read();
        } catch (...) {
            delete &object;
            throw;
        }
    } else {
        read();
    }
}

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
    ownedByTheRead<Archive>(registry, [&] { archive & registry.inputs & registry.diffVariables & registry.outputs; });
}

// Kind, first and last stage, name, children in order.
template <class Archive>
void serialize(Archive& archive, ComputeBlock& block, unsigned /*version*/) {
    ownedByTheRead<Archive>(block, [&] {
        archive & block.kind & block.first & block.last;
        archiveinput::sized(archive, block.name, "block name");
        archive & block.children;
    });
}

// Nothing of its own: only its class information, as the base part of a derived object.
template <class Archive>
void serialize(Archive& /*archive*/, ConstStateExtFunc& /*object*/, unsigned /*version*/) {}

// The slot of an active value or integer that an external function reads or writes.
template <class Archive>
void serialize(Archive& archive, ExtVarIndex& index, unsigned /*version*/) {
    archive & index.index;
}
template <class Archive>
void serialize(Archive& archive, ExtIntVarIndex& index, unsigned /*version*/) {
    archive & index.index;
}

// Base part, searched value, result, table entries in order.
template <class Archive>
void serialize(Archive& archive, RandomLowerBoundLinearSearch& search, unsigned /*version*/) {
    ownedByTheRead<Archive>(search, [&] {
        archive & boost::serialization::base_object<ConstStateExtFunc>(search);
        archive & search.value & search.result & search.table;
    });
}

// The callbacks through which kernels of `lanes` lanes call an external-function object
// of a class that can be archived; nulls for any other class.
struct ExtCallbacks {
    QIVOExtFunctionCallback forward = nullptr;
    QIVOExtFunctionCallback reverse = nullptr;
};
ExtCallbacks archivedCallbacks(const ConstStateExtFunc& object, int lanes);

}  // namespace qivo

BOOST_CLASS_EXPORT_KEY2(qivo::RandomLowerBoundLinearSearch, "qivo::RandomLowerBoundLinearSearch")
