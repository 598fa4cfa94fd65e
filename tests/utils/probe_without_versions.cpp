// A stand-in probe library that loads fine but has no version list.
#include <cstdint>

#include "tapwire/tapwire.h"

extern "C" __attribute__((visibility("default"))) std::int32_t tapwire_abi_version() { return 1; }
