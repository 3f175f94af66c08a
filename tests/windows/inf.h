// An INF file read as Windows setup reads it: sections of lines, ';'
// comments, comma-separated fields with quotes, and %name% tokens replaced
// from [Strings] (%% is a percent sign; %12% and other directory ids stay).
// Section names and keys compare without regard to case.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gbe8::test {

struct InfLine {
    std::string key;                  // left of '=', empty when the line has none
    std::vector<std::string> fields;  // right of '=' (or the whole line)
};

// The value an AddReg line writes: root, subkey, value name, flags, data.
struct InfRegistryValue {
    std::string root;
    std::string subkey;
    std::string name;
    std::string flags;
    std::string data;
};

class Inf {
public:
    // Empty (no sections) when the file cannot be read.
    static Inf Load(const std::string& path);
    static Inf Parse(std::string_view text);

    bool empty() const { return sections_.empty(); }
    bool has(std::string_view section) const;
    const std::vector<InfLine>& lines(std::string_view section) const;
    // The first field of the first "key = ..." line of a section.
    std::optional<std::string> value(std::string_view section, std::string_view key) const;
    // Every value the AddReg directives of a section write, in order.
    std::vector<InfRegistryValue> registry(std::string_view installSection) const;

private:
    std::map<std::string, std::vector<InfLine>> sections_;  // by lower-case name
};

std::string Lower(std::string_view s);

}  // namespace gbe8::test
