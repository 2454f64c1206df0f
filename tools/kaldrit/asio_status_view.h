// The ASIO status block field by field, as `kaldrit asio status` prints it: each field
// with its offset, its value and what the value means, from a snapshot that was read
// within the block's fields whatever they held.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "asio/status_block.h"

namespace kaldrit {

std::string DescribeStatusBlock(const StatusBlockSnapshot& snapshot);
nlohmann::ordered_json StatusBlockJson(const StatusBlockSnapshot& snapshot);

}  // namespace kaldrit
