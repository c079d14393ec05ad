// External-function objects in kernel archives: the export key of the one class that can
// be archived, the lower-bound search, and its callbacks, through which a kernel set read
// from an archive binds its kernels' calls to the objects read with it.
#include <typeinfo>

#include "text_archive.h"  // the archive kinds come first: the export is made for each

#include "archived_types.h"

BOOST_CLASS_EXPORT_IMPLEMENT(qivo::RandomLowerBoundLinearSearch)

namespace qivo {

ExtCallbacks archivedCallbacks(const ConstStateExtFunc& object, int lanes) {
    using Search = RandomLowerBoundLinearSearch;
    if (typeid(object) != typeid(Search)) return {};
    if (lanes == 4) return {forwardCallback<Search, 4>(), reverseCallback<Search, 4>()};
    if (lanes == 8) return {forwardCallback<Search, 8>(), reverseCallback<Search, 8>()};
    return {};
}

}  // namespace qivo
