/*
 * Builds the command-line help texts and prints them. Some texts are fixed literals, while others
 * are put together once at startup from the tables in base/lists.h (output containers,
 * batch-converted extensions, EQ presets and option definitions), so the help follows those
 * tables. words_of and wrapped break text into lines under a width. option_help lays each flag out
 * in two columns starting at HELP_COLUMN. print_help follows a command's text with the options,
 * output and progress sections, and usage_error sends a reason plus help to stderr.
 */
#include "help_text.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <sstream>

#include "base/lists.h"

std::string joined(const std::vector<const char*>& names, const char* sep,
                   const char* last_sep) {
    std::string text;
    for (size_t i = 0; i < names.size(); i++) {
        // No separator goes before the first name, and last_sep replaces sep only before the final
        // one: {"a","b","c"} with ", " and " or " gives "a, b or c". An empty list gives an empty
        // string.
        if (i) text += last_sep && i + 1 == names.size() ? last_sep : sep;
        text += names[i];
    }
    return text;
}

std::vector<const char*> eq_choices() {
    // The presets come first and EQ_OFF is appended last, so the "none" name always closes the
    // listed choices.
    std::vector<const char*> names(std::begin(EQ_PRESET_NAMES), std::end(EQ_PRESET_NAMES));
    names.push_back(EQ_OFF);
    return names;
}

namespace {

std::vector<const char*> output_exts() {
    std::vector<const char*> exts;
    for (const output_container& c : OUTPUT_CONTAINERS) exts.push_back(c.ext);
    return exts;
}

std::vector<const char*> converted_exts() {
    return std::vector<const char*>(std::begin(BATCH_CONVERTED), std::end(BATCH_CONVERTED));
}

std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    // operator>> splits on any whitespace, so runs of spaces and newlines collapse, and empty or
    // blank text gives no words.
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// The words as lines of at most width characters (a longer word has a line
// of its own); every line but the first starts with indent.
std::string wrapped(const std::vector<std::string>& words, size_t width,
                    const std::string& indent = "") {
    std::string out, line;
    for (const std::string& word : words) {
        // The 1 counts the joining space. A word is always taken onto an empty line, so a word
        // longer than width still gets a line.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n" + indent;
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    // Every line ends in a newline; an empty word list yields an empty string.
    return line.empty() ? out : out + line + "\n";
}

std::string wrapped(const std::string& text, size_t width) { return wrapped(words_of(text), width); }

const char* const OUTPUT_HELP =
    "output:\n"
    "  --json                   print the library's JSON answer exactly as returned\n"
    "  --pretty                 print the JSON answer indented\n";

// Where the flags' descriptions start, and the width they wrap to.
constexpr size_t HELP_COLUMN = 27;
// Descriptions therefore wrap to 94 - 27 = 67 characters.
constexpr size_t HELP_WIDTH = 94;

std::string default_text(const option_def& d) {
    char number[32];
    // %g drops needless zeros, so -16.0 prints as "-16" and 0.5 as "0.5".
    std::snprintf(number, sizeof number, "%g", d.def);
    switch (d.kind) {
    // Any nonzero default counts as on.
    case option_kind::toggle: return d.def ? "on" : "off";
    case option_kind::preset: return d.def_name;
    default: return number;
    }
}

// One flag of OPTION_DEFS: what it does, then its default, which is kept on
// one line when it fits.
std::string option_help(const option_def& d) {
    std::string flag = std::string("  ") + d.flag + (d.metavar ? std::string(" ") + d.metavar : "");
    // Pads to column 27 but always leaves at least one space, so a flag longer than the column
    // pushes its first description line further right.
    flag.resize(std::max(flag.size() + 1, HELP_COLUMN), ' ');
    std::vector<std::string> words =
        words_of(d.kind == option_kind::preset ? joined(eq_choices(), ", ", " or ") : d.help);
    if (d.batch_only) words.insert(words.begin(), "batch:");
    const size_t width = HELP_WIDTH - HELP_COLUMN;
    std::string shown = "(default " + default_text(d) +
                        (d.default_note ? std::string(", ") + d.default_note : "") + ")";
    // A default note that fits is pushed as a single word, so wrapping moves it whole to the next
    // line instead of splitting it.
    if (shown.size() <= width) {
        words.push_back(shown);
    } else {
        for (const std::string& w : words_of(shown)) words.push_back(w);
    }
    // Continuation lines start with 27 spaces so they line up under the first description line.
    return flag + wrapped(words, width, std::string(HELP_COLUMN, ' '));
}

std::string enhance_options_help() {
    std::string text = "options:\n";
    // Entries with a null flag are skipped and get no help line.
    for (const option_def& d : OPTION_DEFS)
        if (d.flag) text += option_help(d);
    return text + "  --options JSON           a whole options document instead of the flags above\n";
}

const std::string ENHANCE_OPTIONS_HELP = enhance_options_help();

// The display flag of the commands that take options.
const char* const PROGRESS_HELP =
    "  --progress               where stderr is no terminal, a plain progress line every\n"
    "                           few seconds (a terminal always shows the bar)\n";

}  // namespace

const std::string MAIN_HELP =
    "audioenhancer - clean up and level recordings of speech and music\n"
    "\n"
    "usage: audioenhancer COMMAND [ARGS] [options]\n"
    "\n"
    "commands:\n"
    "  probe FILE               describe and measure one file\n"
    "  enhance IN OUT           enhance one file; OUT's extension picks the format\n"
    "                           (" + joined(output_exts(), ", ") + ")\n"
    "  batch INDIR OUTDIR       enhance every audio file of a directory\n"
    "  version                  print the library version\n"
    "\n"
    "Run 'audioenhancer COMMAND --help' for a command's options.\n"
    "Exit status: 0 ok, 1 the library failed, 2 usage error, 3 some batch files failed.\n";

const char* const PROBE_HELP =
    "usage: audioenhancer probe FILE [--json | --pretty]\n"
    "\n"
    "Decodes FILE and reports duration, sample rate, channels, codec, container,\n"
    "integrated loudness (LUFS), true peak (dBTP) and noise floor (dB).\n"
    "\n"
    "example:\n"
    "  audioenhancer probe interview.mp3\n";

const char* const ENHANCE_HELP =
    "usage: audioenhancer enhance IN OUT [options] [--json | --pretty]\n"
    "\n"
    "Decodes IN, optionally denoises, repairs clicks and equalises, levels it to\n"
    "the target loudness and writes OUT in the format of its extension.\n"
    "\n"
    "examples:\n"
    "  audioenhancer enhance interview.mp3 interview.m4a --denoise 5 --eq podcast\n"
    "  audioenhancer enhance live.flac live.opus --target -16 --repair-clicks\n";

// The batch description is wrapped to 76 columns with no indent, since it is prose and not a flag
// column.
const std::string BATCH_HELP =
    "usage: audioenhancer batch INDIR OUTDIR [options] [--json | --pretty]\n"
    "\n" +
    wrapped("Enhances every audio file of INDIR (not recursive) into OUTDIR, which is created. " +
                joined(output_exts(), " ") + " keep their format; " +
                joined(converted_exts(), " ") + " become ." +
                BATCH_CONVERTED_TO + ". Exit status 3 when some files failed.",
            76) +
    "\n"
    "example:\n"
    "  audioenhancer batch raw/ done/ --options '{\"denoise\":3,\"eq\":\"voice\"}'\n";

int usage_error(const std::string& why, const std::string& help) {
    std::fprintf(stderr, "audioenhancer: %s\n", why.c_str());
    std::fprintf(stderr, "%s", help.c_str());
    // 2 is the usage-error exit status that MAIN_HELP lists.
    return 2;
}

void print_help(const std::string& text, bool with_options) {
    // A newline follows the command's own text. The options section and --progress appear only
    // when with_options is set; the output flags always appear.
    std::printf("%s\n%s%s%s", text.c_str(), with_options ? ENHANCE_OPTIONS_HELP.c_str() : "",
                OUTPUT_HELP, with_options ? PROGRESS_HELP : "");
}
