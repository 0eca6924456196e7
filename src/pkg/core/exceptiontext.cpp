/*
 * Rethrows the exception being handled to sort it by type; with none being handled, the bare throw
 * would end the program through std::terminate.
 */
#include "pkg/core/exceptiontext.h"

#include <exception>

#include "pkg/core/error.h"

namespace vellumark::core {

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "<nil>";
  } catch (const Error& e) {
    return e.Text();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace vellumark::core
