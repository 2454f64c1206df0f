/*
 * Turns a command's Syntax table into its --help text and parses argument lists against one of its
 * Usages. HelpText builds the usage lines from UsageWords and AppendLine, adds the prose, then
 * lists each option through AppendOption and AppendWrapped, all wrapped at 80 columns. ParseArgs
 * matches each argument by exact option name, enforces oneOf exclusion, required options and the
 * operand counts, and reports the first error through UsageError. UsageError keeps the message in
 * a function-local static that LastUsageError reads, and returns kExitUsage. FamilySyntax merges
 * the tables of a command family's members and RunSubcommand dispatches to one; a separate static
 * flag records that a JSON answer was printed.
 */
#include "tools/kaldrit/command.h"

#include <algorithm>
#include <cstdio>

namespace kaldrit {

namespace {

// Columns are counted in bytes (size()), so a multi-byte character takes more than one column.
constexpr std::size_t kHelpWidth = 80;
// Where an option's description starts on its line.
constexpr std::size_t kOptionColumn = 20;

// Appends `words` to `out`, wrapped at kHelpWidth: a line that would grow past it goes
// on at `indent` spaces. `column` is where `out`'s last line ends. A '\n' in `words`
// breaks the line where it stands.
void AppendWrapped(std::string& out, std::size_t& column, std::size_t indent,
                   std::string_view words) {
    // The first word after a line start gets no leading space and is never wrapped, even if it
    // runs past kHelpWidth.
    bool lineStart = true;
    while (!words.empty()) {
        if (words.front() == '\n') {
            out += '\n';
            out.append(indent, ' ');
            column = indent;
            lineStart = true;
            words.remove_prefix(1);
            continue;
        }
        // Runs of spaces collapse: each is skipped here, and a single space is put back before the
        // next word.
        if (words.front() == ' ') {
            words.remove_prefix(1);
            continue;
        }
        // find_first_of gives npos for the last word; min clamps that to the end of the text.
        const std::size_t end = std::min(words.find_first_of(" \n"), words.size());
        const std::string_view word = words.substr(0, end);
        words.remove_prefix(end);
        // The check counts the separating space: at column 75, a 5-byte word gives 75 + 1 + 5 = 81
        // > 80, so it goes on a new line at `indent`.
        if (!lineStart && column + 1 + word.size() > kHelpWidth) {
            out += '\n';
            out.append(indent, ' ');
            column = indent;
        } else if (!lineStart) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        lineStart = false;
    }
}

// "--speed hs|fs" for an option with a value, just "--get" for a flag.
std::string Spelling(const Option& option) {
    return option.value.empty() ? std::string(option.name)
                                : std::string(option.name) + " " + std::string(option.value);
}

// The usage line's words for `options` of `group`: "--filter N", "[--speed hs|fs]",
// "[--pin P | --node N]" for options that exclude each other, and "[GROUP]" for each
// named group (when `group` is the usage's own).
std::vector<std::string> UsageWords(const std::vector<Option>& options, std::string_view group) {
    std::vector<std::string> words;
    // Holds oneOf tags and group names in one list, so each bracketed choice or [GROUP] is emitted
    // once, at its first member's place.
    std::vector<std::string_view> seen;  // choices and groups already shown
    for (const Option& option : options) {
        if (!option.listed) continue;
        if (option.group != group) {
            // On a group's own line (group non-empty) other options are dropped. On the main line
            // ("") each other group becomes one "[GROUP]".
            if (!group.empty() || std::ranges::find(seen, option.group) != seen.end()) continue;
            seen.push_back(option.group);
            words.push_back("[" + std::string(option.group) + "]");
            continue;
        }
        if (option.oneOf.empty()) {
            // Required options show bare and the rest in brackets. A oneOf choice is always
            // bracketed, whatever its members' `required` says.
            words.push_back(option.required ? Spelling(option) : "[" + Spelling(option) + "]");
            continue;
        }
        if (std::ranges::find(seen, option.oneOf) != seen.end()) continue;
        seen.push_back(option.oneOf);
        std::string choice;
        // Gathers every listed option of the usage with the same tag, in table order, so "[--pin P
        // | --get]" stands where --pin first appears.
        for (const Option& other : options) {
            if (other.oneOf != option.oneOf || !other.listed) continue;
            choice += (choice.empty() ? "" : " | ") + Spelling(other);
        }
        words.push_back("[" + choice + "]");
    }
    return words;
}

// Continuation lines are indented by lead.size(), so wrapped words line up under the first word
// after the lead.
void AppendLine(std::string& out, std::string_view lead, const std::vector<std::string>& words) {
    out += lead;
    std::size_t column = lead.size();
    for (std::size_t i = 0; i < words.size(); ++i) {
        // A word is wrapped whole: "[--speed hs|fs]" never breaks inside.
        if (i != 0 && column + 1 + words[i].size() > kHelpWidth) {
            out += '\n';
            out.append(lead.size(), ' ');
            column = lead.size();
        } else if (i != 0) {
            out += ' ';
            ++column;
        }
        out += words[i];
        column += words[i].size();
    }
    // The line always ends in '\n', even when `words` is empty and only the lead was written.
    out += '\n';
}

void AppendOption(std::string& out, const Option& option) {
    const std::string spelling = Spelling(option);
    out += "  " + spelling;
    std::size_t column = 2 + spelling.size();
    // A spelling that reaches column 20 pushes the description to the next line. "  --filter N"
    // ends at 12 and gets 8 spaces of padding; "  --a-rather-long-flag" ends at 22 and wraps.
    if (column + 1 > kOptionColumn) {
        out += '\n';
        column = 0;
    }
    // Here column is below kOptionColumn on both paths, so the subtraction cannot wrap around.
    out.append(kOptionColumn - column, ' ');
    column = kOptionColumn;
    AppendWrapped(out, column, kOptionColumn, option.help);
    out += '\n';
}

}  // namespace

std::string HelpText(const Syntax& syntax) {
    std::string out;
    for (std::size_t i = 0; i < syntax.usages.size(); ++i) {
        const Usage& usage = syntax.usages[i];
        // With group "" this is the main usage line: the usage's own options plus one [GROUP] for
        // each named group.
        std::vector<std::string> words = UsageWords(usage.options, "");
        if (!usage.operands.empty()) words.emplace_back(usage.operands);
        const std::string lead =
            std::string(i == 0 ? "usage: " : "       ") + "kaldrit " + std::string(usage.words);
        // The space after the lead is added only when words follow, so a usage with nothing after
        // its words gets no trailing space.
        AppendLine(out, words.empty() ? lead : lead + " ", words);
    }
    for (const OptionGroup& group : syntax.groups) {
        // A group's line comes from the first usage that has listed options in that group; the
        // break skips the rest, even if they hold the group too.
        for (const Usage& usage : syntax.usages) {
            const std::vector<std::string> words = UsageWords(usage.options, group.name);
            if (words.empty()) continue;
            AppendLine(out, std::string(group.name) + ": ", words);
            break;
        }
    }
    // The blank line separates the usage lines from `about`, which is appended as written, so it
    // must bring its own final newline.
    out += "\n";
    out += syntax.about;
    // Each listed option once, under its group's heading, in the order of first mention;
    // an option that means another thing in another usage (ks property's --out BYTES,
    // ks play's --out FILE) once for each meaning.
    const auto listGroup = [&](std::string_view group, std::string_view heading) {
        // Entries are deduplicated on the (spelling, help) pair. A repeat with the same help is
        // skipped, while the same spelling with different help is listed again.
        std::vector<std::pair<std::string, std::string_view>> listed;  // spelling, help
        std::string lines;
        for (const Usage& usage : syntax.usages) {
            for (const Option& option : usage.options) {
                std::pair<std::string, std::string_view> meaning{Spelling(option), option.help};
                if (!option.listed || option.group != group ||
                    std::ranges::find(listed, meaning) != listed.end())
                    continue;
                listed.push_back(std::move(meaning));
                AppendOption(lines, option);
            }
        }
        // A group with no listed options gets no heading at all.
        if (lines.empty()) return;
        out += "\n";
        out += heading;
        out += "\n";
        out += lines;
    };
    // The usage's own options come first, then each named group in the order syntax.groups gives.
    listGroup("", "options:");
    for (const OptionGroup& group : syntax.groups) listGroup(group.name, group.heading);
    if (!syntax.epilogue.empty()) {
        out += "\n";
        out += syntax.epilogue;
    }
    return out;
}

bool ParseArgs(std::string_view command, const Usage& usage, std::span<const std::string_view> args,
               std::vector<std::string_view>& operands) {
    // Pointers into usage.options. The later required check compares addresses, so `usage` must be
    // the same object throughout.
    std::vector<const Option*> given;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // Only exact names match: "--filter=3" is not split, and so it is refused as an unknown
        // option.
        const auto option = std::ranges::find(usage.options, arg, &Option::name);
        if (option == usage.options.end()) {
            // A lone "-" is an operand, but any other text starting with '-', such as "-5", is
            // taken as an option and refused when unknown.
            if (arg.starts_with("-") && arg.size() > 1) {
                UsageError(command, "unknown option '" + std::string(arg) + "'");
                return false;
            }
            // With maxOperands 0 the first operand is already refused. The count includes anything
            // already in the caller's `operands`, which is never cleared.
            if (operands.size() == usage.maxOperands) {
                UsageError(command, "unexpected argument '" + std::string(arg) + "'");
                return false;
            }
            operands.push_back(arg);
            continue;
        }
        if (!option->oneOf.empty()) {
            for (const Option* other : given) {
                // Only a different option of the same tag conflicts, so repeating one option twice
                // passes this check.
                if (other->oneOf == option->oneOf && other->name != option->name) {
                    UsageError(command, std::string(other->name) + " and " +
                                            std::string(option->name) + " go separately");
                    return false;
                }
            }
        }
        given.push_back(&*option);
        std::string_view value;
        if (!option->value.empty()) {
            if (i + 1 >= args.size()) {
                UsageError(command, std::string(arg) + " needs " + std::string(option->needs));
                return false;
            }
            // The next argument is taken as the value whatever it looks like, so "--pin -0" reads
            // "-0" instead of refusing it as an option.
            value = args[++i];
        }
        // Flags have their `take` called with an empty value. The first non-empty complaint ends
        // the parse.
        if (const std::string complaint = option->take(value); !complaint.empty()) {
            UsageError(command, complaint);
            return false;
        }
    }
    // Required options are checked only after every argument is read, so they may appear anywhere.
    // This check comes before the operand count, so its message wins.
    for (const Option& option : usage.options) {
        if (option.required && std::ranges::find(given, &option) == given.end()) {
            UsageError(command, "needs " + Spelling(option));
            return false;
        }
    }
    if (operands.size() < usage.minOperands) {
        UsageError(command, "needs " + std::string(usage.operands));
        return false;
    }
    return true;
}

bool ParseArgs(std::string_view command, const Usage& usage,
               std::span<const std::string_view> args) {
    std::vector<std::string_view> operands;
    return ParseArgs(command, usage, args, operands);
}

Syntax FamilySyntax(std::span<const Subcommand> members, std::string about, std::string epilogue) {
    Syntax family{.about = std::move(about), .epilogue = std::move(epilogue)};
    for (const Subcommand& member : members) {
        if (member.syntax == nullptr) continue;
        // The member's usages are moved out of its own returned Syntax. Groups are merged by name,
        // and the first heading seen for a name is kept.
        Syntax own = member.syntax();
        for (Usage& usage : own.usages) family.usages.push_back(std::move(usage));
        if (!own.about.empty()) family.about += "\n" + own.about;
        for (const OptionGroup& group : own.groups) {
            if (std::ranges::find(family.groups, group.name, &OptionGroup::name) ==
                family.groups.end())
                family.groups.push_back(group);
        }
    }
    return family;
}

int RunSubcommand(std::string_view family, std::span<const Subcommand> members,
                  std::span<const std::string_view> args) {
    std::string names;
    for (std::size_t i = 0; i < members.size(); ++i) {
        // Builds "a, b or c"; for two members, "one or two".
        if (i != 0) names += i + 1 == members.size() ? " or " : ", ";
        names += members[i].name;
    }
    if (args.empty()) return UsageError(family, names + "?");
    for (const Subcommand& member : members) {
        // The member runs with the arguments after its word and returns its own exit code.
        if (member.name == args[0]) return member.run(args.subspan(1));
    }
    return UsageError(family, "takes " + names + ", not '" + std::string(args[0]) + "'");
}

namespace {

std::string& UsageErrorMessage() {
    // A function-local static, so the message lives between calls and is overwritten by each
    // UsageError.
    static std::string message;
    return message;
}

}  // namespace

namespace {

bool& JsonAnswer() {
    // Set by NoteJsonAnswer and never reset within the process.
    static bool answered = false;
    return answered;
}

}  // namespace

void NoteJsonAnswer() {
    JsonAnswer() = true;
}

bool JsonAnswered() {
    return JsonAnswer();
}

const std::string& LastUsageError() {
    return UsageErrorMessage();
}

int UsageError(std::string_view command, const std::string& message) {
    UsageErrorMessage() = message;
    // %.*s with an explicit length prints the string_view, which need not end in a NUL.
    std::fprintf(stderr, "kaldrit %.*s: %s (try 'kaldrit %.*s --help')\n",
                 static_cast<int>(command.size()), command.data(), message.c_str(),
                 static_cast<int>(command.size()), command.data());
    return kExitUsage;
}

void PrintHelp(const Command& command) {
    const std::string help = command.help();
    std::printf("kaldrit %.*s: %.*s\n\n%s", static_cast<int>(command.name.size()),
                command.name.data(), static_cast<int>(command.summary.size()),
                command.summary.data(), help.c_str());
}

// Every argument is scanned, so "--help" or "-h" anywhere, even where an option's value would go,
// prints the help.
bool WantsHelp(const Command& command, std::span<const std::string_view> args) {
    for (std::string_view arg : args) {
        if (arg == "--help" || arg == "-h") {
            PrintHelp(command);
            return true;
        }
    }
    return false;
}

}  // namespace kaldrit
