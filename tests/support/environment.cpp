/*
 * Overrides environment variables for the whole process and puts the old values back on
 * destruction. The constructor records each old value before setting the new one; the destructor
 * walks that list backwards.
 */
#include "support/environment.h"

#include <stdlib.h>

#include <cstdlib>

namespace sptest {

ScopedEnvironment::ScopedEnvironment(const std::map<std::string, std::string>& env) {
    for (const auto& [name, value] : env) {
        const char* old = std::getenv(name.c_str());
        // Copied into a string because setenv may invalidate getenv's pointer. nullopt marks a
        // variable that was unset, as opposed to empty.
        saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        setenv(name.c_str(), value.c_str(), 1);
    }
}

ScopedEnvironment::~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) {
            setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            unsetenv(it->first.c_str());
        }
    }
}

}  // namespace sptest
