// Several runs' bus captures told as one: the demo plays on one machine and records on
// another, and its one bus capture holds both, one after the other, as they happened.
#pragma once

#include <ostream>
#include <span>
#include <string>

namespace kaldrit {

// Writes `captures` (each a whole little-endian pcap capture of usbmon records, as the
// host controller writes them) to `out` as one: the first one's file header, then the
// records of each in turn, each capture's times moved on past the last record before
// it, and its URB ids moved into a range of their own so that no two runs' transfers
// share one. False when a capture is no such pcap capture, or `out` failed.
[[nodiscard]] bool JoinCaptures(std::span<const std::string> captures, std::ostream& out);

}  // namespace kaldrit
