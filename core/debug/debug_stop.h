// Messages of debugging stops and of settings read from the environment: the same text
// to standard output and then to standard error, each with a line end (and flushed).
#pragma once

#include <iostream>

namespace qivo {

template <class... A>
void tellBoth(const A&... parts) {
    (std::cout << ... << parts) << std::endl;
    (std::cerr << ... << parts) << std::endl;
}

}  // namespace qivo
