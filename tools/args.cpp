#include "args.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <yyjson.h>

#include "base/lists.h"
#include "help_text.h"

namespace {

// Where the walk over the arguments is, and the option flags read so far.
struct arg_walk {
    int argc;
    char** argv;
    int i;  // the argument being read
    bool takes_options;
    int want_positional;
    std::string members;          // the option flags, as members of a JSON object
    const char* whole = nullptr;  // --options' document
};

bool parse_int(const char* s, long lo, long hi, long* out) {
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (!*s || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool parse_real(const char* s, double lo, double hi, double* out) {
    char* end = nullptr;
    double v = std::strtod(s, &end);
    if (!*s || *end || !(v >= lo && v <= hi)) return false;
    *out = v;
    return true;
}

void add_member(arg_walk* w, const std::string& m) {
    w->members += (w->members.empty() ? "" : ",") + m;
}

// What an option's flag takes, as its usage message says.
std::string takes_text(const option_def& d) {
    if (d.kind == option_kind::preset) return joined(eq_choices(), ", ", " or ");
    char range[64];
    std::snprintf(range, sizeof range, " from %g to %g", d.min, d.max);
    return d.takes + std::string(range) + (d.unit ? std::string(" ") + d.unit : "");
}

// The member the flag of d adds for the value v, or "" when v is none it
// takes.
std::string member_of(const option_def& d, const char* v) {
    const std::string key = std::string("\"") + d.name + "\":";
    switch (d.kind) {
    case option_kind::rounded:
    case option_kind::count: {
        long n;
        if (!parse_int(v, static_cast<long>(d.min), static_cast<long>(d.max), &n)) return "";
        return key + std::to_string(n);
    }
    case option_kind::real: {
        double t;
        if (!parse_real(v, d.min, d.max, &t)) return "";
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.17g", t);
        return key + buf;
    }
    case option_kind::preset: {
        std::vector<const char*> choices = eq_choices();
        if (std::none_of(choices.begin(), choices.end(), [&](const char* c) { return std::strcmp(v, c) == 0; }))
            return "";
        return key + "\"" + v + "\"";
    }
    default:  // toggles take no value; descriptors have no flag
        return "";
    }
}

std::string read_options(const char* v, arg_walk* w) {
    w->whole = v;
    yyjson_doc* doc = yyjson_read(v, std::strlen(v), 0);
    bool is_obj = yyjson_is_obj(yyjson_doc_get_root(doc));
    yyjson_doc_free(doc);
    if (!is_obj) return "--options takes a JSON object, such as '{\"denoise\":3}'";
    return "";
}

// The option flag at w->i; a flag's value is the argument after it.
std::string read_option_flag(arg_walk* w) {
    const std::string a = w->argv[w->i];
    const option_def* def = nullptr;
    for (const option_def& d : OPTION_DEFS)
        if (d.flag && a == d.flag) def = &d;
    if (!def && a != "--options") return "unknown option " + a;
    if (def && def->kind == option_kind::toggle) {
        // A toggle's flag turns it from its default.
        add_member(w, std::string("\"") + def->name + "\":" + (def->def ? "false" : "true"));
        return "";
    }
    if (w->i + 1 >= w->argc) return a + " needs a value";
    const char* v = w->argv[++w->i];
    if (!def) return read_options(v, w);
    std::string member = member_of(*def, v);
    if (member.empty()) return a + " takes " + takes_text(*def) + ", not '" + v + "'";
    add_member(w, member);
    return "";
}

// The argument at w->i: the output and help flags hold for every command,
// option flags and --progress only for the commands that take options.
std::string read_arg(arg_walk* w, command_line* cl) {
    const std::string a = w->argv[w->i];
    if (a == "--help" || a == "-h") {
        cl->help = true;
    } else if (a == "--json") {
        cl->mode = output_mode::json;
    } else if (a == "--pretty") {
        cl->mode = output_mode::pretty;
    } else if (a == "--progress" && w->takes_options) {
        cl->progress_lines = true;
    } else if (a.rfind("--", 0) == 0) {
        return w->takes_options ? read_option_flag(w) : "unknown option " + a;
    } else if (cl->npositional < w->want_positional) {
        cl->positional[cl->npositional++] = a;
    } else {
        return "unexpected argument '" + a + "'";
    }
    return "";
}

}  // namespace

std::string parse_args(int argc, char** argv, bool takes_options, int want_positional,
                       command_line* cl) {
    arg_walk w{argc, argv, 2, takes_options, want_positional, "", nullptr};
    for (; w.i < argc; w.i++) {
        std::string problem = read_arg(&w, cl);
        if (!problem.empty()) return problem;
    }
    if (cl->help) return "";
    if (cl->npositional < want_positional) return "missing arguments";
    if (w.whole && !w.members.empty()) return "--options cannot be combined with other option flags";
    cl->options = w.whole ? w.whole : "{" + w.members + "}";
    return "";
}

std::string with_member(const std::string& options_json, const std::string& member_json) {
    const size_t open = options_json.find('{');
    if (open == std::string::npos) return "{" + member_json + "}";
    const size_t next = options_json.find_first_not_of(" \t\r\n", open + 1);
    const bool empty = next != std::string::npos && options_json[next] == '}';
    return options_json.substr(0, open + 1) + member_json + (empty ? "" : ",") +
           options_json.substr(open + 1);
}
