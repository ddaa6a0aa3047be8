/*
 * Passes the tools' output to tavro::write_all, returning its result unchanged.
 */
#include "sysmedia/output.h"

#include "common/stdio.h"

namespace sysmedia {

bool write_all(int fd, const uint8_t* data, size_t size) { return tavro::write_all(fd, data, size); }

}  // namespace sysmedia
