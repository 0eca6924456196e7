// The text of a caught exception, for logs and errors of code that must not
// let one escape (worker threads, callbacks).
#pragma once

#include <string>

namespace vellumark::core {

// The text of the exception being handled, as %v prints a failure value;
// call it only inside a catch block.
std::string CurrentExceptionText();

}  // namespace vellumark::core
