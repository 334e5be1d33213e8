#include "platform/linux/pkcs11/calls/module_files.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/shared/settings.h"

namespace platform::calls::detail {

std::vector<std::string> configured_module_libraries() {
    std::vector<std::string> folders = {SIGNPROBE_P11KIT_PACKAGE_MODULES, SIGNPROBE_P11KIT_SYSTEM_MODULES};
    if (getuid() != 0) {
        if (std::optional<std::string> home = settings::home()) folders.push_back(*home + "/.config/pkcs11/modules");
    }
    std::vector<std::string> libraries;
    for (const std::string& folder : folders) {
        std::error_code error;
        for (const auto& file : std::filesystem::directory_iterator(folder, error)) {
            if (file.path().extension() != ".module") continue;
            std::ifstream in(file.path());
            std::string line, library;
            bool kept_from_us = false;
            while (std::getline(in, line)) {
                std::size_t colon = line.find(':');
                if (line.empty() || line[0] == '#' || colon == std::string::npos) continue;
                std::string key = line.substr(0, colon);
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(" \t"));
                value.erase(value.find_last_not_of(" \t\r") + 1);
                bool names_us = (" " + value + " ").find(" signprobe ") != std::string::npos ||
                                ("," + value + ",").find(",signprobe,") != std::string::npos;
                if (key == "module") library = value;
                if (key == "disable-in" && names_us) kept_from_us = true;
                if (key == "enable-in" && !names_us) kept_from_us = true;
            }
            if (library.empty() || kept_from_us) continue;
            if (library[0] != '/') library = std::string(SIGNPROBE_P11KIT_MODULE_PATH) + "/" + library;
            libraries.push_back(library);
        }
    }
    return libraries;
}

}  // namespace platform::calls::detail
