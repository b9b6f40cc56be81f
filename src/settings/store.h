// The settings store and the reader that decodes its sections into records:
// config_store.h (the layered store of flags, environment, file, defaults
// and the configuration centre) and settings_reader.h (loose decoding).
#pragma once

#include "settings/config_store.h"     // IWYU pragma: export
#include "settings/settings_reader.h"  // IWYU pragma: export
