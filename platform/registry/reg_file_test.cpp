/*
 * Checks the .reg text form against a registry built by Fill, which holds each value type and the
 * names and data the format must escape or fall back to hex for. One test exports, imports into an
 * empty Registry and exports again, then compares each value's name, type and bytes. Another looks
 * for the exact lines the export writes, and another imports a UTF-16LE file with a byte-order
 * mark and deletions. The last two run malformed texts, checking the line number, the message and
 * that nothing changed, and look keys up by short, long and kernel names.
 */
#include "platform/registry/reg_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/core/utf16.h"

namespace platform {
namespace {

// Copies the UTF-16 code units as raw bytes in memory order, two per unit. The view's length
// decides the terminator: a literal passed with a count that includes its trailing zero keeps one,
// while Wide(u"abc") gives six bytes and none.
std::vector<BYTE> Wide(std::u16string_view text) {
    std::vector<BYTE> bytes(text.size() * 2);
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

// Creates every missing key of `path` below the machine hive. A failure is reported by EXPECT_EQ
// but the test goes on, and the returned key is then null.
std::shared_ptr<RegistryKey> Make(Registry& registry, std::string_view path) {
    std::shared_ptr<RegistryKey> key;
    bool created = false;
    EXPECT_EQ(Nt(registry.CreatePath(registry.machineHive(), path, &key, &created)),
              Nt(STATUS_SUCCESS));
    return key;
}

// The value name is streamed into the failure message, so a rejected SetValue says which value it
// was.
void Set(Registry& registry, RegistryKey& key, std::string_view name, ULONG type,
         std::vector<BYTE> data) {
    EXPECT_EQ(Nt(registry.SetValue(key, name, type, data)), Nt(STATUS_SUCCESS)) << name;
}

// A registry holding every value type, and the names and data that need care.
void Fill(Registry& registry) {
    std::shared_ptr<RegistryKey> product = Make(registry, "SOFTWARE\\Brenlo\\Kaldrit_Hi-Fi");
    RegistryKey& k = *product;
    // Eight units, the seven letters and the terminator, so the export drops the terminator and
    // writes @="default".
    Set(registry, k, "", REG_SZ, Wide(std::u16string_view(u"default", 8)));
    // 26 characters plus the terminator. The backslashes and quotes come back escaped in the
    // exported line.
    Set(registry, k, "InstallPath", REG_SZ,
        Wide(std::u16string_view(u"C:\\Program Files\\\"Brenlo\"\\", 27)));
    // One unit, only the terminator: an empty string that exports as "". The name itself needs
    // both escapes.
    Set(registry, k, "quote\"and\\back", REG_SZ, Wide(std::u16string_view(u"", 1)));
    // Seven characters plus the terminator, two of them outside ASCII. A value literally named "@"
    // is written quoted, so it stays apart from the default value.
    Set(registry, k, "@", REG_SZ, Wide(std::u16string_view(u"Größe ♪", 8)));
    // 252 is 0xfc, stored little-endian, so the export reads dword:000000fc.
    Set(registry, k, "VOLUME", REG_DWORD, {252, 0, 0, 0});
    // The little-endian bytes 00 80 f5 ff read back as the word fff58000.
    Set(registry, k, "Negative", REG_DWORD, {0x00, 0x80, 0xF5, 0xFF});
    Set(registry, k, "ShortDword", REG_DWORD, {1, 2, 3});
    Set(registry, k, "Unterminated", REG_SZ, Wide(u"abc"));
    // Four characters plus the terminator. The CR LF inside the text rules out the quoted form.
    Set(registry, k, "TwoLines", REG_SZ, Wide(std::u16string_view(u"a\r\nb", 5)));
    // A single byte is an odd length that no UTF-16 text can have, so only hex(1) can carry it.
    Set(registry, k, "OddString", REG_SZ, {0x41});
    // 16 characters plus the terminator. REG_EXPAND_SZ is written as hex(2).
    Set(registry, k, "Path", REG_EXPAND_SZ, Wide(std::u16string_view(u"%SystemRoot%\\inf", 17)));
    // 42 units: 27 for the first string and 12 for the second, each followed by a zero, and the
    // literal's own trailing zero as the 42nd, which ends the list.
    Set(registry, k, "Ids", REG_MULTI_SZ,
        Wide(std::u16string_view(u"USB\\VID_2E4A&PID_7A31&MI_01\0USB\\VID_2E4A\0", 42)));
    // REG_QWORD has no text form of its own, so it exports as hex(b) with the bytes in stored
    // order.
    Set(registry, k, "Big", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8});
    Set(registry, k, "Nothing", REG_NONE, {});
    Set(registry, k, "EmptyBinary", REG_BINARY, {});
    // 300 bytes of i*7 taken mod 256 (byte 37 is 259 mod 256 = 3), long enough to wrap over many
    // lines.
    std::vector<BYTE> blob(300);
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<BYTE>(i * 7);
    Set(registry, k, "A rather long value name that pushes the first hex line", REG_BINARY, blob);
    // A type with no named form: its number goes into hex(20000) as hex digits.
    Set(registry, k, "Type 0x20000", 0x20000, {0xAB});
    // A key name with brackets and spaces must survive inside the [key] section line.
    Make(registry, "SOFTWARE\\Brenlo\\Kaldrit_Hi-Fi\\[brackets] and spaces");
    // Children sort by folded name, and folding upper-cases only ASCII. This name's non-ASCII lead
    // byte therefore sorts after "[BRACKETS] AND SPACES", so its section comes last in the export.
    Make(registry, "SOFTWARE\\Brenlo\\Kaldrit_Hi-Fi\\ünïcode");
    std::shared_ptr<RegistryKey> user;
    bool created = false;
    // A second hive, so the whole-registry export covers HKEY_USERS too.
    ASSERT_EQ(Nt(registry.CreatePath(registry.usersHive(),
                                     "S-1-5-21-1000-1001\\Software\\ASIO\\Kaldrit_Hi-Fi", &user,
                                     &created)),
              Nt(STATUS_SUCCESS));
    Set(registry, *user, "BufferSize", REG_DWORD, {100, 0, 0, 0});
}

// Runs the round trip on the whole registry: `first` must import without error and export to the
// same bytes.
TEST(RegFile, ExportImportExportIsTheSameTextByteForByte) {
    Registry original;
    Fill(original);
    const std::string first = ExportRegFile(original);

    Registry copy;
    const std::optional<RegImportError> error = ImportRegFile(copy, first);
    ASSERT_FALSE(error) << "line " << error->line << ": " << error->message;
    EXPECT_EQ(ExportRegFile(copy), first);

    // Every value came back with its type and its bytes, not only the same text.
    const RegistryKey* a =
        original.Find(original.machineHive(), "SOFTWARE\\Brenlo\\Kaldrit_Hi-Fi").get();
    const RegistryKey* b = copy.Find(copy.machineHive(), "SOFTWARE\\Brenlo\\Kaldrit_Hi-Fi").get();
    ASSERT_NE(b, nullptr);
    // Comparing by index also checks that import keeps the values in the order they were first
    // set.
    ASSERT_EQ(a->values().size(), b->values().size());
    for (std::size_t i = 0; i < a->values().size(); ++i) {
        EXPECT_EQ(a->values()[i].name, b->values()[i].name);
        EXPECT_EQ(a->values()[i].type, b->values()[i].type) << a->values()[i].name;
        EXPECT_EQ(a->values()[i].data, b->values()[i].data) << a->values()[i].name;
    }
}

// Exports only the Brenlo subtree. Brenlo has no values of its own, yet it still gets a section.
TEST(RegFile, ExportWritesTheRegistryEditorForms) {
    Registry registry;
    Fill(registry);
    const std::string text =
        ExportRegFile(*registry.Find(registry.machineHive(), "SOFTWARE\\Brenlo"));
    // Requiring CR LF on both sides matches whole lines only, never a prefix of a longer line.
    auto has = [&text](const std::string& line) {
        EXPECT_NE(text.find("\r\n" + line + "\r\n"), std::string::npos) << line;
    };
    EXPECT_TRUE(text.starts_with(
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brenlo]\r\n"));
    // The text ends with the last section's line and an empty line.
    EXPECT_TRUE(
        text.ends_with("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brenlo\\Kaldrit_Hi-Fi\\ünïcode]\r\n\r\n"));
    has("@=\"default\"");
    // In the file this reads "InstallPath"="C:\\Program Files\\\"Brenlo\"\\": each backslash and
    // quote is escaped and the terminator is dropped.
    has("\"InstallPath\"=\"C:\\\\Program Files\\\\\\\"Brenlo\\\"\\\\\"");
    has("\"quote\\\"and\\\\back\"=\"\"");
    has("\"@\"=\"Größe ♪\"");
    has("\"VOLUME\"=dword:000000fc");
    has("\"Negative\"=dword:fff58000");
    has("\"ShortDword\"=hex(4):01,02,03");                     // not 4 bytes: no dword form
    has("\"Unterminated\"=hex(1):61,00,62,00,63,00");          // no terminator to drop
    has("\"TwoLines\"=hex(1):61,00,0d,00,0a,00,62,00,00,00");  // would break the line
    has("\"OddString\"=hex(1):41");
    has("\"Big\"=hex(b):01,02,03,04,05,06,07,08");
    // Two strings and the empty one that ends the list.
    has("\"Ids\"=hex(7):55,00,53,00,42,00,5c,00,56,00,49,00,44,00,5f,00,32,00,45,00,34,\\\r\n"
        "  00,41,00,26,00,50,00,49,00,44,00,5f,00,37,00,41,00,33,00,31,00,26,00,4d,00,\\\r\n"
        "  49,00,5f,00,30,00,31,00,00,00,55,00,53,00,42,00,5c,00,56,00,49,00,44,00,5f,\\\r\n"
        "  00,32,00,45,00,34,00,41,00,00,00,00,00");
    has("\"Nothing\"=hex(0):");
    has("\"EmptyBinary\"=hex:");
    has("\"Type 0x20000\"=hex(20000):ab");
    has("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brenlo\\Kaldrit_Hi-Fi\\[brackets] and spaces]");
    // 14 characters of name and type, then 21 bytes reach column 76.
    has("\"Path\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,\\\r\n"
        "  00,25,00,5c,00,69,00,6e,00,66,00,00,00");

    // The long binary value: every line but the last ends in a backslash at or
    // before column 80, continuation lines carry 25 bytes.
    const std::size_t start = text.find("\"A rather long");
    const std::size_t end = text.find("\r\n\"Type 0x20000\"");
    // The substring runs from the long value's name to the CR LF before the next value, so it
    // holds only the wrapped lines.
    std::istringstream lines(text.substr(start, end - start));
    std::vector<std::string> wrapped;
    for (std::string line; std::getline(lines, line);) {
        // getline splits at LF and leaves the CR of each CR LF on the line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        wrapped.push_back(line);
    }
    ASSERT_GT(wrapped.size(), 2u);
    for (std::size_t i = 0; i + 1 < wrapped.size(); ++i) {
        EXPECT_TRUE(wrapped[i].ends_with(",\\")) << wrapped[i];
        EXPECT_LE(wrapped[i].size(), 80u) << wrapped[i];
        if (i > 0) {
            // Two spaces of indent, 25 groups of two digits and a comma, and the backslash: 78
            // characters.
            EXPECT_EQ(wrapped[i].size(), 2u + 25 * 3 + 1) << wrapped[i];
        }
    }
}

// Applies a change file to the filled registry through the aliases HKLM, HKEY_CURRENT_USER and
// HKCR.
TEST(RegFile, ImportTakesTheEditorsUtf16FileAndItsDeletions) {
    Registry registry;
    Fill(registry);
    // "dword:14" is hex and gives 20. The Blob continuation is indented by six spaces rather than
    // two, and the line starting with ';' is a comment.
    const std::string changes =
        "Windows Registry Editor Version 5.00\r\n"
        "\r\n"
        "; the product key loses a value, the user key goes\r\n"
        "[HKLM\\SOFTWARE\\Brenlo\\Kaldrit_Hi-Fi]\r\n"
        "\"VOLUME\"=-\r\n"
        "\"JSVolume\"=dword:14\r\n"
        "\"Blob\"=hex:01,02,\\\r\n"
        "      03\r\n"
        "\r\n"
        "[-HKEY_USERS\\S-1-5-21-1000-1001\\Software\\ASIO]\r\n"
        "[HKEY_CURRENT_USER\\Software\\New]\r\n"
        "[HKCR\\CLSID]\r\n";
    // As the registry editor saves it: UTF-16LE after a byte-order mark.
    const std::u16string wide = Utf8ToUtf16(changes);
    // FF FE is the UTF-16LE byte-order mark. The code units follow as their bytes in memory order.
    std::string file = "\xFF\xFE";
    file.append(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
    const std::optional<RegImportError> error = ImportRegFile(registry, file);
    ASSERT_FALSE(error) << error->line << ": " << error->message;

    const std::shared_ptr<RegistryKey> product =
        registry.Find(registry.machineHive(), "SOFTWARE\\Brenlo\\Kaldrit_Hi-Fi");
    EXPECT_EQ(product->FindValue("VOLUME"), nullptr);
    ASSERT_NE(product->FindValue("JSVolume"), nullptr);
    EXPECT_EQ(product->FindValue("JSVolume")->data, (std::vector<BYTE>{20, 0, 0, 0}));
    EXPECT_EQ(product->FindValue("Blob")->data, (std::vector<BYTE>{1, 2, 3}));
    // Deleting ASIO also removed the Kaldrit_Hi-Fi key below it.
    EXPECT_EQ(registry.Find(registry.usersHive(), "S-1-5-21-1000-1001\\Software\\ASIO"), nullptr);
    // HKEY_CURRENT_USER resolved to the default user's hive, because no caller resolver is set.
    EXPECT_NE(registry.Find(registry.usersHive(), "S-1-5-21-1000-1001\\Software\\New"), nullptr);
    // HKCR resolved to HKLM\SOFTWARE\Classes, and the import created both of those keys.
    EXPECT_NE(registry.Find(registry.machineHive(), "SOFTWARE\\Classes\\CLSID"), nullptr);
}

TEST(RegFile, BadLinesAreNamedByNumberAndChangeNothing) {
    const std::string header =
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\r\n";
    struct Case {
        std::string text;
        int line;
        const char* message;
    };
    const Case cases[] = {
        {"REGEDIT4\r\n", 1, "not a .reg file"},
        {"", 1, "not a .reg file"},
        {"Windows Registry Editor Version 5.00\r\n\"a\"=dword:1\r\n", 2, "outside a key section"},
        {header + "\"a\"=dword:123456789\r\n", 4, "1 to 8 hex digits"},
        {header + "\"a\"=dword:\r\n", 4, "1 to 8 hex digits"},
        {header + "\"a\"=hex:01,,02\r\n", 4, "bad byte ''"},
        {header + "\"a\"=hex:01,2g\r\n", 4, "bad byte '2g'"},
        {header + "\"a\"=hex:100\r\n", 4, "bad byte '100'"},
        {header + "\"a\"=hex(zz):00\r\n", 4, "hex(T)"},
        {header + "\"a\"=hex(7:00\r\n", 4, "hex(T)"},
        {header + "\"a\"=\"open\r\n", 4, "no closing quote"},
        {header + "\"a\"=\"x\"y\r\n", 4, "after the closing quote"},
        {header + "\"a\"=\"tab\\t\"\r\n", 4, "unknown escape"},
        {header + "\"a\"=word:1\r\n", 4, "unknown value data"},
        {header + "\"a\" = dword:1\r\n", 4, "'=' expected"},
        {header + "a=dword:1\r\n", 4, "a line must be"},
        {header + "\"a\"=hex:01,\\\r\n", 4, "no continuation follows"},  // then a blank line
        {header + "\"a\"=hex:01,\\", 4, "no continuation follows"},      // then the end
        {header + "\"ok\"=dword:1\r\n\"a\"=hex:01,\\\r\n  02,\\\r\n  zz\r\n", 5, "bad byte 'zz'"},
        {header + "[HKEY_LOCAL_MACHINE\\SOFTWARE\r\n", 4, "must end with ']'"},
        {header + "[HKEY_NOWHERE\\X]\r\n", 4, "unknown root key 'HKEY_NOWHERE'"},
        {header + "[HKLM\\SOFTWARE\\\\X]\r\n", 4, "bad key name"},
        {header + "[-HKEY_LOCAL_MACHINE]\r\n", 4, "hive cannot be deleted"},
        {header + "[-HKLM\\SOFTWARE\\T]\r\n\"a\"=dword:1\r\n", 5, "outside a key section"},
        {header + "[HKLM\\" + std::string(256, 'k') + "]\r\n", 4, "bad key name"},
    };
    // Each case starts from a fresh, empty Registry. Comparing its export before and after the
    // import shows that the failed import changed nothing.
    for (const Case& c : cases) {
        Registry registry;
        const std::string before = ExportRegFile(registry);
        const std::optional<RegImportError> error = ImportRegFile(registry, c.text);
        ASSERT_TRUE(error) << c.text;
        EXPECT_EQ(error->line, c.line) << c.text;
        EXPECT_NE(error->message.find(c.message), std::string::npos) << error->message;
        EXPECT_EQ(ExportRegFile(registry), before) << "changed by a failed import: " << c.text;
    }
}

TEST(RegFile, KeysAreFoundByEitherNameForm) {
    Registry registry;
    // AddBaseKeys supplies HKLM\SOFTWARE\Classes, HKLM\SYSTEM\CurrentControlSet\Enum and the
    // default user's Software key for the names below to find.
    registry.AddBaseKeys();
    struct Case {
        const char* name;
        const char* found;  // its .reg name, or null with an error
    };
    // Lookup ignores case, and RegFileKeyName reports the case each key was created with. A
    // trailing backslash still gives the hive. The bare \Registry root and unknown or missing
    // names give null with an error.
    const Case cases[] = {
        {"HKEY_LOCAL_MACHINE", "HKEY_LOCAL_MACHINE"},
        {"hklm\\software\\classes", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes"},
        {"HKCR", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes"},
        {"HKCU\\Software", "HKEY_USERS\\S-1-5-21-1000-1001\\Software"},
        {"HKU\\", "HKEY_USERS"},
        {"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum",
         "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum"},
        {"HKLM\\SOFTWARE\\Nothing", nullptr},
        {"HKEY_NOWHERE", nullptr},
        {"\\Registry", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        std::string error;
        const std::shared_ptr<RegistryKey> key = FindRegistryKeyByName(registry, c.name, &error);
        if (c.found == nullptr) {
            EXPECT_EQ(key, nullptr) << c.name;
            EXPECT_FALSE(error.empty()) << c.name;
        } else {
            ASSERT_NE(key, nullptr) << c.name << ": " << error;
            EXPECT_EQ(RegFileKeyName(*key), c.found);
        }
    }
}

}  // namespace
}  // namespace platform
