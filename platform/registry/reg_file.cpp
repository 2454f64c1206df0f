/*
 * Exports registry keys as .reg text and imports .reg text back into the registry. Export walks a
 * key tree depth first, writing each key's bracketed name and then its values, as quoted strings,
 * dwords or wrapped hex lists. Import works in two passes. Parser decodes and checks the whole
 * file into a list of Change records without touching the registry. ImportRegFile then applies the
 * changes in order, and each open-key change sets the current key that the value changes after it
 * act on. A syntax error therefore leaves the registry untouched, while a refusal during the
 * second pass stops after the earlier changes have been applied.
 */
#include "platform/registry/reg_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/core/utf16.h"

namespace platform {
namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
// Lines are written with CRLF endings; on import the CR is stripped again.
constexpr std::string_view kEol = "\r\n";
// A hex list line is continued once it reaches this column, as the registry editor
// does; with the two-space indent a continuation line carries 25 bytes.
constexpr std::size_t kWrapColumn = 76;

struct RootName {
    std::string_view name;
    std::string_view shortName;
};
constexpr RootName kMachineRoot = {"HKEY_LOCAL_MACHINE", "HKLM"};
constexpr RootName kUsersRoot = {"HKEY_USERS", "HKU"};
constexpr RootName kCurrentUserRoot = {"HKEY_CURRENT_USER", "HKCU"};
constexpr RootName kClassesRoot = {"HKEY_CLASSES_ROOT", "HKCR"};

// Takes a root name already passed through FoldRegistryName and accepts either its long or its
// short form.
bool IsRoot(std::string_view folded, RootName root) {
    return folded == root.name || folded == root.shortName;
}

// Only backslash and quote are escaped, for example a"b becomes a\"b, which matches the only two
// escapes that Quoted accepts.
std::string Escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

// The text of REG_SZ data that the quoted form carries exactly: UTF-16 without
// control characters (an embedded terminator among them), ending in one terminator.
std::optional<std::string> QuotableText(const std::vector<BYTE>& data) {
    // Data shorter than two bytes, or with an odd length, cannot hold a terminated UTF-16 string,
    // so it is written in hex form instead.
    if (data.size() < 2 || data.size() % 2 != 0) return std::nullopt;
    std::u16string wide(data.size() / 2, u'\0');
    std::memcpy(wide.data(), data.data(), data.size());
    // Data without its terminator would gain one when read back, so it also takes the hex form.
    if (wide.back() != u'\0') return std::nullopt;
    wide.pop_back();
    for (char16_t c : wide) {
        // Anything below 0x20 is refused, which includes an embedded terminator and the CR and LF
        // that would break the line.
        if (c < 0x20) return std::nullopt;
    }
    std::string text = Utf16ToUtf8(wide);
    // Text that does not convert back to the same UTF-16 would be altered by a round trip, so it
    // stays in hex form.
    if (Utf8ToUtf16(text) != wide) return std::nullopt;  // an unpaired surrogate
    return text;
}

// Each byte is written as two lowercase digits, with a comma after every byte but the last. Once a
// line reaches the wrap column just after a comma, a backslash ends it and the next line starts
// with two spaces. Empty data leaves only the prefix, for example "hex:".
void AppendHexList(std::string& out, std::string line, const std::vector<BYTE>& data) {
    char digits[3];
    for (std::size_t i = 0; i < data.size(); ++i) {
        std::snprintf(digits, sizeof digits, "%02x", data[i]);
        line += digits;
        // The last byte gets no comma and no wrap check, so the final line never ends in a
        // backslash.
        if (i + 1 == data.size()) break;
        line += ',';
        if (line.size() >= kWrapColumn) {
            out += line;
            out += '\\';
            out += kEol;
            line = "  ";
        }
    }
    out += line;
    out += kEol;
}

void AppendValue(std::string& out, const RegistryValue& value) {
    // The unnamed default value is written as @, while every other name is quoted and escaped.
    std::string line = value.name.empty() ? "@=" : "\"" + Escape(value.name) + "\"=";
    if (value.type == REG_SZ) {
        if (std::optional<std::string> text = QuotableText(value.data)) {
            out += line + "\"" + Escape(*text) + "\"";
            out += kEol;
            return;
        }
    }
    // Only data of exactly 4 bytes takes the dword form, read in the machine's byte order; any
    // other size falls through to hex(4):.
    if (value.type == REG_DWORD && value.data.size() == 4) {
        ULONG number = 0;
        std::memcpy(&number, value.data.data(), 4);
        char text[16];
        std::snprintf(text, sizeof text, "dword:%08x", number);
        out += line + text;
        out += kEol;
        return;
    }
    if (value.type == REG_BINARY) {
        line += "hex:";
    } else {
        char type[24];
        // Any other type, including a REG_SZ that is not quotable, is written as hex(T): with its
        // type number in hex, for example hex(7): for type 7.
        std::snprintf(type, sizeof type, "hex(%x):", value.type);
        line += type;
    }
    AppendHexList(out, std::move(line), value.data);
}

// Each key is preceded by a blank line, and its values are written before its children,
// recursively, so parents always come before their subkeys.
void AppendTree(std::string& out, const RegistryKey& key) {
    out += kEol;
    out += "[" + RegFileKeyName(key) + "]";
    out += kEol;
    for (const RegistryValue& value : key.values()) AppendValue(out, value);
    for (const RegistryKey* child : key.Children()) AppendTree(out, *child);
}

// ---- import ----

// One change a .reg file asks for, checked and ready to apply.
struct Change {
    enum Kind { kOpenKey, kDeleteKey, kSetValue, kDeleteValue };
    Kind kind;
    // The line in the file that produced this change, reported if the registry refuses it.
    int line;
    bool machine;      // the MACHINE hive, else USER
    std::string path;  // below the hive
    std::string name;
    ULONG type = REG_NONE;
    std::vector<BYTE> data;
};

// Decodes the file's bytes to UTF-8: a UTF-16LE file starts with its byte-order mark.
std::string DecodeText(std::string_view bytes) {
    // The leading byte-order mark is skipped, and an odd trailing byte is dropped by the integer
    // division.
    if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
        std::u16string wide((bytes.size() - 2) / 2, u'\0');
        std::memcpy(wide.data(), bytes.data() + 2, wide.size() * 2);
        return Utf16ToUtf8(wide);
    }
    // A leading UTF-8 byte-order mark is skipped; otherwise the bytes are taken as UTF-8 exactly
    // as they are.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    return std::string(bytes);
}

bool IsBlank(std::string_view line) {
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

std::optional<int> HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// 1 to `maxDigits` hex digits, nothing else.
std::optional<ULONG> ParseHexNumber(std::string_view text, std::size_t maxDigits) {
    // At most 8 digits keeps the value within 32 bits, since 8 digits of 4 bits each make 32.
    if (text.empty() || text.size() > maxDigits) return std::nullopt;
    ULONG value = 0;
    for (char c : text) {
        const std::optional<int> digit = HexDigitValue(c);
        if (!digit) return std::nullopt;
        value = (value << 4) | static_cast<ULONG>(*digit);
    }
    return value;
}

class Parser {
  public:
    Parser(Registry& registry, std::string text) : registry_(registry), text_(std::move(text)) {}

    std::optional<RegImportError> Parse(std::vector<Change>* changes) {
        changes_ = changes;
        std::vector<std::string_view> lines;
        // Using <= keeps the empty piece after a final newline, so "a\n" splits into "a" and "".
        for (std::size_t start = 0; start <= text_.size();) {
            std::size_t end = text_.find('\n', start);
            if (end == std::string::npos) end = text_.size();
            std::string_view line(text_.data() + start, end - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            lines.push_back(line);
            start = end + 1;
        }
        std::size_t i = 0;
        while (i < lines.size() && IsBlank(lines[i])) ++i;
        if (i == lines.size() || lines[i] != kHeader) {
            return RegImportError{
                i == lines.size() ? 1 : static_cast<int>(i + 1),
                "not a .reg file: the first line must be \"" + std::string(kHeader) + "\""};
        }
        for (++i; i < lines.size(); ++i) {
            // line_ is not updated while continuation lines are joined below, so an error in a
            // continued value reports the value's first line.
            line_ = static_cast<int>(i + 1);
            std::string_view line = lines[i];
            // A comment is recognised only when ';' is the very first character of the line.
            if (IsBlank(line) || line.front() == ';') continue;
            if (line.front() == '[') {
                if (!Section(line)) return error_;
                continue;
            }
            std::string joined(line);
            // A trailing backslash joins the next line to this one, after dropping that line's
            // leading spaces and tabs; this reverses the wrapping done by AppendHexList.
            while (!joined.empty() && joined.back() == '\\') {
                joined.pop_back();
                // A backslash on the file's last line, or one followed by a blank line, has
                // nothing to continue with.
                if (++i == lines.size() || IsBlank(lines[i])) {
                    return Fail(
                        "the line is continued with a backslash, but no continuation follows");
                }
                std::string_view next = lines[i];
                next.remove_prefix(std::min(next.find_first_not_of(" \t"), next.size()));
                joined += next;
            }
            if (!Value(joined)) return error_;
        }
        return std::nullopt;
    }

  private:
    // Stores the error and returns it; the bool helpers call Fail and then return false, so Parse
    // returns error_.
    RegImportError Fail(std::string message) {
        error_ = RegImportError{line_, std::move(message)};
        return *error_;
    }

    bool Section(std::string_view line) {
        // The last ']' is searched for, so a key name may itself contain ']'; only blanks may
        // follow it.
        const std::size_t close = line.rfind(']');
        if (close == std::string_view::npos || !IsBlank(line.substr(close + 1))) {
            Fail("a key line must end with ']'");
            return false;
        }
        std::string_view name = line.substr(1, close - 1);
        // A leading '-' asks for the key and its whole subtree to be deleted.
        const bool remove = !name.empty() && name.front() == '-';
        if (remove) name.remove_prefix(1);
        Change change{
            remove ? Change::kDeleteKey : Change::kOpenKey, line_, true, "", "", REG_NONE, {}};
        if (!KeyName(name, &change)) return false;
        if (remove && change.path.empty()) {
            Fail("a hive cannot be deleted");
            return false;
        }
        // After a deletion there is no current key, so value lines are refused until the next key
        // line opens one.
        inKey_ = !remove;
        changes_->push_back(std::move(change));
        return true;
    }

    bool KeyName(std::string_view name, Change* change) {
        const std::size_t slash = name.find('\\');
        // The root is the part before the first backslash, and everything after it is the path
        // within the hive.
        const std::string root = FoldRegistryName(name.substr(0, slash));
        std::string path =
            slash == std::string_view::npos ? "" : std::string(name.substr(slash + 1));
        auto below = [&path](std::string prefix) {
            return path.empty() ? prefix : prefix + "\\" + path;
        };
        if (IsRoot(root, kMachineRoot)) {
            change->machine = true;
        } else if (IsRoot(root, kUsersRoot)) {
            change->machine = false;
        } else if (IsRoot(root, kCurrentUserRoot)) {
            change->machine = false;
            // HKCU maps to the caller's SID key in the users hive, so HKCU\Software becomes
            // <sid>\Software there.
            path = below(registry_.Caller().userSid);
        } else if (IsRoot(root, kClassesRoot)) {
            change->machine = true;
            // HKCR maps to SOFTWARE\Classes in the machine hive.
            path = below("SOFTWARE\\Classes");
        } else {
            Fail("unknown root key '" + std::string(name.substr(0, slash)) + "'");
            return false;
        }
        // Every component of the path is checked here, so the apply pass never meets a name the
        // parser accepted but the registry would refuse.
        for (std::string_view part : SplitRegistryPath(path)) {
            if (!IsValidKeyName(part)) {
                Fail("bad key name '" + std::string(part) + "' in '" + std::string(name) + "'");
                return false;
            }
        }
        change->path = std::move(path);
        return true;
    }

    // A quoted string at `text` (which starts with the quote); `*rest` gets what
    // follows the closing quote.
    bool Quoted(std::string_view text, std::string* out, std::string_view* rest) {
        // Starts at 1 to skip the opening quote; an escape adds only the escaped character to
        // *out.
        for (std::size_t i = 1; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '"') {
                *rest = text.substr(i + 1);
                return true;
            }
            if (c == '\\') {
                if (i + 1 == text.size() || (text[i + 1] != '\\' && text[i + 1] != '"')) {
                    Fail("unknown escape in a string (only \\\\ and \\\" are known)");
                    return false;
                }
                ++i;
            }
            *out += text[i];
        }
        Fail("a string has no closing quote");
        return false;
    }

    bool Value(std::string_view line) {
        if (!inKey_) {
            Fail("a value line outside a key section");
            return false;
        }
        Change change{Change::kSetValue, line_, true, "", "", REG_NONE, {}};
        std::string_view rest;
        // @ names the default value, whose name stays empty.
        if (line.front() == '@') {
            rest = line.substr(1);
        } else if (line.front() == '"') {
            if (!Quoted(line, &change.name, &rest)) return false;
            if (!IsValidValueName(change.name)) {
                Fail("bad value name");
                return false;
            }
        } else {
            Fail("a line must be a [key], a \"name\"=value, an @=value, a comment or blank");
            return false;
        }
        // The '=' must follow the name directly, since no spaces are skipped before it.
        if (rest.empty() || rest.front() != '=') {
            Fail("'=' expected after the value name");
            return false;
        }
        rest.remove_prefix(1);
        if (!Data(rest, &change)) return false;
        changes_->push_back(std::move(change));
        return true;
    }

    bool Data(std::string_view text, Change* change) {
        // "-" as the data asks for the value to be deleted.
        if (text == "-") {
            change->kind = Change::kDeleteValue;
            return true;
        }
        if (!text.empty() && text.front() == '"') {
            std::string value;
            std::string_view after;
            if (!Quoted(text, &value, &after)) return false;
            // Nothing may follow the closing quote, not even a comment.
            if (!after.empty()) {
                Fail("unexpected text after the closing quote");
                return false;
            }
            // The string is stored as UTF-16 with a terminator, so "ab" becomes 6 bytes.
            std::u16string wide = Utf8ToUtf16(value);
            wide.push_back(u'\0');
            change->type = REG_SZ;
            change->data.resize(wide.size() * 2);
            std::memcpy(change->data.data(), wide.data(), change->data.size());
            return true;
        }
        if (text.starts_with("dword:")) {
            // For example "dword:1f" gives 0x1f, stored in 4 bytes in the machine's byte order.
            const std::optional<ULONG> number = ParseHexNumber(text.substr(6), 8);
            if (!number) {
                Fail("dword: takes 1 to 8 hex digits");
                return false;
            }
            change->type = REG_DWORD;
            change->data.resize(4);
            std::memcpy(change->data.data(), &*number, 4);
            return true;
        }
        if (text.starts_with("hex:")) {
            change->type = REG_BINARY;
            return HexList(text.substr(4), &change->data);
        }
        if (text.starts_with("hex(")) {
            // The type lies between "hex(" and "):"; a missing "):" is reported as a bad type.
            const std::size_t close = text.find("):");
            const std::optional<ULONG> type = close == std::string_view::npos
                                                  ? std::nullopt
                                                  : ParseHexNumber(text.substr(4, close - 4), 8);
            if (!type) {
                Fail("hex(T): needs a type of 1 to 8 hex digits");
                return false;
            }
            change->type = *type;
            // close + 2 skips past "):" to the start of the byte list.
            return HexList(text.substr(close + 2), &change->data);
        }
        Fail("unknown value data (a \"string\", dword:, hex: or hex(T): was expected)");
        return false;
    }

    bool HexList(std::string_view text, std::vector<BYTE>* data) {
        // A blank list gives data of zero bytes.
        if (IsBlank(text)) return true;
        for (std::string_view item : SplitOn(text)) {
            const std::size_t first = item.find_first_not_of(" \t");
            const std::size_t last = item.find_last_not_of(" \t");
            // Each item is trimmed, so an empty item, such as the one after a trailing comma,
            // fails ParseHexNumber.
            item = first == std::string_view::npos ? "" : item.substr(first, last - first + 1);
            const std::optional<ULONG> byte = ParseHexNumber(item, 2);
            if (!byte) {
                Fail("bad byte '" + std::string(item) + "' in a hex list (1 or 2 hex digits each)");
                return false;
            }
            data->push_back(static_cast<BYTE>(*byte));
        }
        return true;
    }

    // "a,b," splits into "a", "b" and ""; a substr length of npos takes the rest of the text.
    static std::vector<std::string_view> SplitOn(std::string_view text) {
        std::vector<std::string_view> items;
        for (std::size_t start = 0;;) {
            const std::size_t comma = text.find(',', start);
            items.push_back(
                text.substr(start, comma == std::string_view::npos ? comma : comma - start));
            if (comma == std::string_view::npos) return items;
            start = comma + 1;
        }
    }

    Registry& registry_;
    std::string text_;
    // Set by Parse; the parsing helpers append their Change records here.
    std::vector<Change>* changes_ = nullptr;
    int line_ = 0;
    // True only while the latest key line opened a key rather than deleting one.
    bool inKey_ = false;
    std::optional<RegImportError> error_;
};

}  // namespace

// Collects the key and its ancestors, up to but not including the root, which has no parent. The
// last entry collected is the hive, which picks HKEY_LOCAL_MACHINE when its name is MACHINE and
// HKEY_USERS otherwise. For example, Run under MACHINE\SOFTWARE gives
// HKEY_LOCAL_MACHINE\SOFTWARE\Run.
std::string RegFileKeyName(const RegistryKey& key) {
    std::vector<const RegistryKey*> chain;
    for (const RegistryKey* k = &key; k != nullptr && k->parent() != nullptr; k = k->parent()) {
        chain.push_back(k);
    }
    // The root itself has no .reg name, so it gives "".
    if (chain.empty()) return "";
    const bool machine = FoldRegistryName(chain.back()->name()) == "MACHINE";
    std::string name(machine ? kMachineRoot.name : kUsersRoot.name);
    // Starting at rbegin() + 1 skips the hive, which the root name already stands for.
    for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) name += "\\" + (*it)->name();
    return name;
}

std::shared_ptr<RegistryKey> FindRegistryKeyByName(Registry& registry, std::string_view name,
                                                   std::string* error) {
    // One trailing backslash is dropped, so "HKLM\SOFTWARE\" finds the same key as
    // "HKLM\SOFTWARE".
    if (!name.empty() && name.back() == '\\') name.remove_suffix(1);
    const std::size_t slash = name.find('\\');
    const std::string root = FoldRegistryName(name.substr(0, slash));
    const std::string_view below = slash == std::string_view::npos ? "" : name.substr(slash + 1);
    std::shared_ptr<RegistryKey> start;
    std::string path(below);
    // A name that starts with a backslash has an empty root: "\Registry\Machine\X" gives below
    // "Registry\Machine\X", and the search then runs from the registry root with the path
    // "Machine\X".
    if (root.empty() && FoldRegistryName(below.substr(0, below.find('\\'))) == "REGISTRY") {
        // A kernel path: "\Registry\Machine\...".
        const std::size_t next = below.find('\\');
        start = registry.Share(registry.root());
        path = next == std::string_view::npos ? "" : std::string(below.substr(next + 1));
    } else if (IsRoot(root, kMachineRoot)) {
        start = registry.Share(registry.machineHive());
    } else if (IsRoot(root, kUsersRoot)) {
        start = registry.Share(registry.usersHive());
    } else if (IsRoot(root, kCurrentUserRoot)) {
        start = registry.Share(registry.usersHive());
        path = registry.Caller().userSid + (path.empty() ? "" : "\\" + path);
    } else if (IsRoot(root, kClassesRoot)) {
        start = registry.Share(registry.machineHive());
        path = "SOFTWARE\\Classes" + (path.empty() ? "" : "\\" + path);
    } else {
        *error =
            "unknown root key '" + std::string(name.substr(0, slash)) +
            "' (HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT, their short "
            "forms, or a \\Registry\\ path)";
        return nullptr;
    }
    std::shared_ptr<RegistryKey> key = registry.Find(*start, path);
    // A kernel path can name the registry root itself, which RegFileKeyName cannot write.
    if (key == nullptr || key->parent() == nullptr) {
        *error = key == nullptr ? "no key '" + std::string(name) + "'"
                                : "the \\Registry root has no .reg form; name a hive";
        return nullptr;
    }
    return key;
}

// Writes the machine hive and then the users hive, followed by a closing blank line.
std::string ExportRegFile(Registry& registry) {
    std::string out(kHeader);
    out += kEol;
    AppendTree(out, registry.machineHive());
    AppendTree(out, registry.usersHive());
    out += kEol;
    return out;
}

std::string ExportRegFile(const RegistryKey& key) {
    std::string out(kHeader);
    out += kEol;
    AppendTree(out, key);
    out += kEol;
    return out;
}

std::optional<RegImportError> ImportRegFile(Registry& registry, std::string_view text) {
    std::vector<Change> changes;
    Parser parser(registry, DecodeText(text));
    // The whole file is checked before the registry is changed, so a syntax error changes nothing.
    if (std::optional<RegImportError> error = parser.Parse(&changes)) return error;

    // Holds the key from the last open-key change; the parser lets value changes appear only after
    // one.
    std::shared_ptr<RegistryKey> current;
    for (const Change& change : changes) {
        RegistryKey& hive = change.machine ? registry.machineHive() : registry.usersHive();
        NTSTATUS status = STATUS_SUCCESS;
        switch (change.kind) {
            case Change::kOpenKey: {
                bool created = false;
                status = registry.CreatePath(hive, change.path, &current, &created);
                break;
            }
            case Change::kDeleteKey:
                // Deleting a key that is absent is not an error.
                if (std::shared_ptr<RegistryKey> key = registry.Find(hive, change.path)) {
                    status = registry.DeleteTree(*key);
                }
                // Clears the current key, matching the parser, which refuses value lines after a
                // deletion.
                current = nullptr;
                break;
            case Change::kSetValue:
                status = registry.SetValue(*current, change.name, change.type, change.data);
                break;
            case Change::kDeleteValue:
                (void)registry.DeleteValue(*current, change.name);  // absent already: done
                break;
        }
        // The parser checked every name, so the registry refusing one is a bug here.
        if (!NT_SUCCESS(status)) {
            return RegImportError{change.line,
                                  "the registry refused this line: " + NtStatusName(status)};
        }
    }
    return std::nullopt;
}

}  // namespace platform
