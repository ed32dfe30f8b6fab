#include "lib/errors/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace errors {

bool Error::Is(int errnum) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errno_ == errnum) return true;
  }
  return false;
}

bool Error::IsNotExist() const { return Is(ENOENT); }

Error Errno(int errnum) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be `buf`.
  std::string text = strerror_r(errnum, buf, sizeof(buf));
  if (!text.empty()) {
    text[0] =
        static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  Error e(std::move(text));
  e.errno_ = errnum;
  return e;
}

}  // namespace errors
