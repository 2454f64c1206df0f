// The members of `kaldrit ks`, each in a file of its own. A member gives its runner
// and its syntax; the family's dispatch and --help (ks_command.cpp) list them.
#pragma once

#include <span>
#include <string_view>

#include "tools/kaldrit/command.h"

namespace kaldrit {

// `kaldrit ks filters`.
int RunKsFilters(std::span<const std::string_view> args);
Syntax KsFiltersSyntax();
// `kaldrit ks property`.
int RunKsProperty(std::span<const std::string_view> args);
Syntax KsPropertySyntax();
// `kaldrit ks play` and `kaldrit ks record` (ks_stream_command.cpp).
int RunKsPlay(std::span<const std::string_view> args);
Syntax KsPlaySyntax();
int RunKsRecord(std::span<const std::string_view> args);
Syntax KsRecordSyntax();

}  // namespace kaldrit
