// Running a test's body as one call of the library with a variable of the
// environment set (unset when value is null): the call reads its settings,
// the debug switches among them, as it starts, as the exports do. The
// variable is as it was afterwards.
#pragma once
#include <cstdlib>
#include <string>

#include "base/settings.h"

template <typename Body>
void with_env(const char* name, const char* value, Body body) {
    const char* was = std::getenv(name);
    const bool had = was != nullptr;
    const std::string old = had ? was : "";
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
    {
        const call_scope call(settings_from_env());
        body();
    }
    if (had)
        setenv(name, old.c_str(), 1);
    else
        unsetenv(name);
}

template <typename Body>
void with_debug(const char* value, Body body) {
    with_env("AE_DEBUG", value, body);
}
