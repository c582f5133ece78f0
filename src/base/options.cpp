#include "base/options.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "base/error.h"
#include "base/json_doc.h"
#include "base/lists.h"

// A document without "eq" asks for no EQ.
static_assert(same_name(enhance_options{}.eq, EQ_OFF), "the default eq must be EQ_OFF");

namespace {

// The field of enhance_options an entry of OPTION_DEFS fills: an int, a
// double or a name, as its kind says.
struct option_field {
    int enhance_options::*whole;
    double enhance_options::*real;
    decltype(&enhance_options::eq) name;
};

constexpr option_field field_of(int enhance_options::*m) { return {m, nullptr, nullptr}; }
constexpr option_field field_of(double enhance_options::*m) { return {nullptr, m, nullptr}; }
constexpr option_field field_of(decltype(&enhance_options::eq) m) { return {nullptr, nullptr, m}; }

#define AE_FIELD(member) field_of(&enhance_options::member),
constexpr option_field FIELDS[] = {ENHANCE_OPTION_MEMBERS(AE_FIELD)};
#undef AE_FIELD
static_assert(std::size(FIELDS) == std::size(OPTION_DEFS), "one field per entry");

// Each field has the type its kind fills and the table's default, so the
// defaults the struct gives are the ones the help prints.
constexpr bool fields_agree() {
    const enhance_options defaults{};
    for (size_t i = 0; i < std::size(OPTION_DEFS); i++) {
        const option_def& d = OPTION_DEFS[i];
        const option_field& f = FIELDS[i];
        if (d.kind == option_kind::real) {
            if (!f.real || defaults.*f.real != d.def) return false;
        } else if (d.kind == option_kind::preset) {
            if (!f.name || !same_name(defaults.*f.name, d.def_name)) return false;
        } else if (!f.whole || defaults.*f.whole != d.def) {
            return false;
        }
    }
    return true;
}
static_assert(fields_agree(), "enhance_options must have OPTION_DEFS' types and defaults");

// First member of obj named key, byte for byte; later duplicates are ignored.
yyjson_val* first_member(yyjson_val* obj, const char* key) {
    size_t len = std::strlen(key);
    yyjson_obj_iter it = yyjson_obj_iter_with(obj);
    while (yyjson_val* k = yyjson_obj_iter_next(&it)) {
        if (yyjson_get_len(k) == len && std::memcmp(yyjson_get_str(k), key, len) == 0)
            return yyjson_obj_iter_get_val(k);
    }
    return nullptr;
}

// The numeric kinds count anything but a number as 0. Kept a double until
// clamped, so huge values cannot overflow the int.
double number_of(yyjson_val* v) { return yyjson_is_num(v) ? yyjson_get_num(v) : 0.0; }

double clamped(double x, const option_def& d) { return x < d.min ? d.min : (x > d.max ? d.max : x); }

void read_member(const option_def& d, const option_field& f, yyjson_val* v, enhance_options* opt) {
    switch (d.kind) {
    case option_kind::rounded:  // half rounds up
        opt->*f.whole = static_cast<int>(clamped(std::floor(number_of(v) + 0.5), d));
        break;
    case option_kind::count:  // whole workers: the fraction is dropped
        opt->*f.whole = static_cast<int>(clamped(number_of(v), d));
        break;
    case option_kind::real:
        opt->*f.real = clamped(number_of(v), d);
        break;
    case option_kind::toggle:
        opt->*f.whole = yyjson_is_true(v) ? 1 : 0;
        break;
    case option_kind::preset: {
        char* out = opt->*f.name;
        for (const char* name : EQ_PRESET_NAMES)
            if (yyjson_equals_str(v, name)) std::snprintf(out, sizeof opt->eq, "%s", name);
        if (yyjson_equals_str(v, EQ_OFF)) std::snprintf(out, sizeof opt->eq, "%s", EQ_OFF);
        break;
    }
    case option_kind::descriptor: {
        // Only a value that can be a descriptor; anything else is none, not
        // an error.
        double x = yyjson_is_num(v) ? yyjson_get_num(v) : -1.0;
        opt->*f.whole = x >= 0.0 && x <= INT_MAX && x == std::floor(x) ? static_cast<int>(x) : -1;
        break;
    }
    }
}

}  // namespace

int parse_options(const char* text, enhance_options* opt) {
    *opt = enhance_options{};
    if (!text || !*text) return 0;

    // Default flags are strict: no BOM, comments, trailing commas, NaN or
    // Infinity literals, and a real that overflows a double is an error.
    yyjson_read_err err;
    json_read_ptr doc(yyjson_read_opts(const_cast<char*>(text), std::strlen(text),
                                       YYJSON_READ_NOFLAG, nullptr, &err));
    if (!doc) {
        set_err("options JSON parse failed: %.120s", text);
        return -1;
    }
    yyjson_val* root = yyjson_doc_get_root(doc.get());
    if (!yyjson_is_obj(root)) {
        set_err("options JSON must be an object");
        return -1;
    }

    for (size_t i = 0; i < std::size(OPTION_DEFS); i++)
        if (yyjson_val* v = first_member(root, OPTION_DEFS[i].name))
            read_member(OPTION_DEFS[i], FIELDS[i], v, opt);
    return 0;
}
