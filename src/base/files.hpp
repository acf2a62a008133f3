// Writing files that may hold key material or tokens: created with mode
// 0600 (or the given mode), missing directories on the way with 0755, and
// replaced atomically so that a reader never sees half a file: the data goes
// to a temporary with an unguessable name, created exclusively beside the
// target, which is synced and renamed over it. A failed write leaves the
// previous file as it was and no temporary behind.
#pragma once
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.hpp"

namespace tv {
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);
Status MakeDirs(const std::string& dir, mode_t mode = 0755);
Result<std::string> ReadFile(const std::string& path);
}  // namespace tv
