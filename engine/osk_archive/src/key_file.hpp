// The archive's independent key file: one line "tarnel-native-archive-key v1
// <64 lowercase hex>\n", owner-only, never a symbolic link.
#pragma once

#include <optional>
#include <string>

#include "archive_crypto.hpp"
#include "osk/model.hpp"

namespace osk::archive_detail {

// Reads the key file, creating it first when `create` is set and it is absent.
std::optional<Error> obtain_key(const std::string& path, bool create, Secret& key);

}  // namespace osk::archive_detail
