#pragma once

#include <string_view>

#include "lib/errors/error.h"

namespace procfs {

// "<op> <path>: <reason>", the cause being errno `e`; the form of every
// error of this library that names a file.
inline errors::Error PathError(std::string_view op, std::string_view path,
                               int e) {
  return errors::Errorf("{} {}: {}", op, path, errors::Errno(e));
}

}  // namespace procfs
