// The small text and file functions of the probe. Every function reads only what it is given (the
// callers put the probe's root in front of /sys and /dev paths) and never fails: what cannot be
// read is absent or empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnok_rdma_probe {

// sysfs attributes never exceed one page; a longer file is cut there, at a UTF-8 character
// boundary, so a stray device file cannot make the probe read without end.
inline constexpr std::size_t kMaxTextFileBytes = 4096;

// Without leading and trailing characters that the C library's isspace accepts.
std::string trim_copy(std::string_view text);
// The whole (bounded) file content, trimmed; absent when the file cannot be read or is blank.
std::optional<std::string> read_text_file(const std::string& path);
// The last component of the path's canonical form; absent when that fails or the part is empty.
std::optional<std::string> realpath_basename(const std::string& path);
// Entry names except "." and "..", sorted by bytes, without duplicates; empty when unreadable.
std::vector<std::string> read_dir_entry_names(const std::string& dir);
// read_text_file of every entry; the present contents sorted by bytes, without duplicates.
std::vector<std::string> read_dir_text_entries(const std::string& dir);
// The texts joined with ","; absent for an empty list.
std::optional<std::string> join_csv(const std::vector<std::string>& items);
// Appends "; " (unless the accumulator is empty), then the text.
void append_error(std::string& accumulator, std::string_view text);
// The C library's description of an error number (thread-safe).
std::string reason_text(int error_number);

// Whole Gbit/s from a speed file in Mbit/s ("25000" gives 25); absent unless a positive finite
// number leads the text (the kernel writes -1 for a link that is down).
std::optional<std::int32_t> parse_netdev_speed_gbps(std::string_view text);
// A PCIe link speed file ("16.0 GT/s PCIe") in GT/s; absent unless positive and finite.
std::optional<double> load_pcie_link_speed_gtps(const std::string& path);
// A PCIe link width file ("x16" or "16"); absent for no digits, out of range or 0.
std::optional<std::uint32_t> load_pcie_link_width(const std::string& path);

// The number that leads the text as stream extraction reads it (leading white space skipped, the
// rest ignored); absent when there is none.
std::optional<double> leading_number(std::string_view text);
// Nearest integer, halves away from zero, cut to 32 bits.
std::int32_t round_to_i32(double value);

}  // namespace varnok_rdma_probe
