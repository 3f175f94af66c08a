/*
 * Reads a Windows INF into sections of keyed, comma-separated lines, so that tests can compare it
 * with the driver's tables. Parse goes through the text once to gather raw lines by section, then
 * builds the string table, and only then splits and substitutes each line, because [Strings] may
 * come last in the file. Section names are stored in lower case and lookups lower their arguments
 * to match. The registry query follows AddReg directives from an install section to the sections
 * they name.
 */
#include "tests/windows/inf.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace gbe8::test {
namespace {

std::string Trim(std::string_view s) {
    // The carriage return is in the set because getline stops at the line feed and leaves it on
    // files with Windows line ends.
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return std::string(s.substr(first, last - first + 1));
}

// Drops a ';' comment that is not inside quotes.
std::string_view StripComment(std::string_view line) {
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // A doubled quote flips the state twice and so leaves it as it was, which keeps a
        // semicolon later in the same quoted text.
        if (line[i] == '"') quoted = !quoted;
        if (line[i] == ';' && !quoted) return line.substr(0, i);
    }
    return line;
}

// Splits at commas outside quotes; a field's quotes are removed and a doubled
// quote inside them stands for one.
std::vector<std::string> SplitFields(std::string_view text) {
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            // Inside quotes, a pair of quotes adds one and skips the second. The text HKR,,"a
            // ""b"", c" gives three fields: HKR, an empty one, and a "b", c with its comma kept.
            if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
                field.push_back('"');
                ++i;
            } else {
                quoted = !quoted;
            }
        } else if (c == ',' && !quoted) {
            fields.push_back(Trim(field));
            field.clear();
        } else {
            field.push_back(c);
        }
    }
    // The last field has no comma after it, so it is added here. Even empty text yields one empty
    // field, which is why Parse can call front() on the result.
    fields.push_back(Trim(field));
    return fields;
}

// Replaces each %name% once, without looking inside the replacement. A doubled percent sign gives
// a single one, so a%%b becomes a%b, and a percent sign with no partner is copied with the rest of
// the text.
std::string Substitute(std::string_view text, const std::map<std::string, std::string>& strings) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        const auto end = text.find('%', i + 1);
        if (end == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        const std::string name = Lower(text.substr(i + 1, end - i - 1));
        if (name.empty()) {
            out.push_back('%');
        } else if (auto it = strings.find(name); it != strings.end()) {
            out.append(it->second);
        } else {
            out.append(text.substr(i, end - i + 1));  // a directory id such as %12%
        }
        i = end;
    }
    return out;
}

}  // namespace

std::string Lower(std::string_view s) {
    std::string out(s);
    // The parameter is unsigned char because tolower is undefined for negative values, which plain
    // char can give for bytes above 127.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

Inf Inf::Load(const std::string& path) {
    std::ifstream file(path);
    // An unreadable file gives an Inf without sections, so a caller notices it through has() and
    // not through an error.
    if (!file) return {};
    std::stringstream text;
    text << file.rdbuf();
    return Parse(text.str());
}

Inf Inf::Parse(std::string_view text) {
    // Lines as written, by section; [Strings] is needed before anything else
    // can be substituted.
    std::map<std::string, std::vector<std::string>> raw;
    std::string current;
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);) {
        const std::string body = Trim(StripComment(line));
        if (body.empty()) continue;
        if (body.front() == '[' && body.back() == ']') {
            current = Lower(Trim(std::string_view(body).substr(1, body.size() - 2)));
            // Indexing creates the section even if no line follows, so has() finds empty sections.
            // A section name that appears twice collects the lines of both places under one entry.
            raw[current];
            continue;
        }
        raw[current].push_back(body);
    }

    std::map<std::string, std::string> strings;
    for (const std::string& line : raw["strings"]) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const auto fields = SplitFields(std::string_view(line).substr(eq + 1));
        // A name defined twice keeps its last value, and only the first field after the equals
        // sign is used.
        strings[Lower(Trim(std::string_view(line).substr(0, eq)))] = fields.front();
    }

    Inf inf;
    for (const auto& [name, lines] : raw) {
        auto& parsed = inf.sections_[name];
        for (const std::string& line : lines) {
            InfLine l;
            std::string_view rest = line;
            // A key is left of an '=' that is not inside quotes.
            bool quoted = false;
            // Only the first equals sign outside quotes separates the key. A line without one,
            // such as a registry entry, keeps an empty key and is split into fields whole.
            for (std::size_t i = 0; i < line.size(); ++i) {
                if (line[i] == '"') quoted = !quoted;
                if (line[i] == '=' && !quoted) {
                    l.key = Substitute(Trim(std::string_view(line).substr(0, i)), strings);
                    rest = std::string_view(line).substr(i + 1);
                    break;
                }
            }
            // Splitting comes before substitution, so a comma inside a string's value cannot
            // create extra fields.
            for (const std::string& field : SplitFields(rest)) l.fields.push_back(Substitute(field, strings));
            parsed.push_back(std::move(l));
        }
    }
    return inf;
}

bool Inf::has(std::string_view section) const { return sections_.count(Lower(section)) != 0; }

const std::vector<InfLine>& Inf::lines(std::string_view section) const {
    // Static, so the reference returned for an unknown section stays valid after the call.
    static const std::vector<InfLine> none;
    const auto it = sections_.find(Lower(section));
    return it == sections_.end() ? none : it->second;
}

std::optional<std::string> Inf::value(std::string_view section, std::string_view key) const {
    for (const InfLine& line : lines(section)) {
        // The first line with a matching key and a field wins; later ones are ignored.
        if (Lower(line.key) == Lower(key) && !line.fields.empty()) return line.fields.front();
    }
    return std::nullopt;
}

std::vector<InfRegistryValue> Inf::registry(std::string_view installSection) const {
    std::vector<InfRegistryValue> values;
    for (const InfLine& directive : lines(installSection)) {
        if (Lower(directive.key) != "addreg") continue;
        for (const std::string& section : directive.fields) {
            for (const InfLine& line : lines(section)) {
                auto f = line.fields;
                // Entries may leave off trailing fields, so the copy is brought to exactly five:
                // HKR, Ndi, Service gets two empty ones, and anything past the fifth is dropped.
                f.resize(5);
                values.push_back({f[0], f[1], f[2], f[3], f[4]});
            }
        }
    }
    return values;
}

}  // namespace gbe8::test
