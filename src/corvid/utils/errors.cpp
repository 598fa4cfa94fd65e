#include "corvid/utils/errors.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace corvid {

std::string error_type(const std::exception& e) {
  if (auto* parlo_error = dynamic_cast<const ParloError*>(&e)) return parlo_error->name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? demangled.get() : typeid(e).name();
}

}  // namespace corvid
