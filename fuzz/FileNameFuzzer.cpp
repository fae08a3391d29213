// The plugin file-name rules on any text, against this statement of them:
// - ToLower turns the bytes A to Z into a to z and keeps every other byte,
//   NULs and bytes above 127 included;
// - a plugin file's name starts with "RuxApp" in any ASCII letter case and
//   ends in a dot and "dll", "a", "so" or "qext" in any case, the dot being
//   the last one after the last '/';
// - an early plugin's last path component is a plugin file's name whose
//   extension before that one is "x" in either case.
// IsFileNameEarlyPlugin throws only when the last component does not fit
// the library's 512-character name buffer.
#include "FuzzCheck.h"

#include <OrvApi/Exception.h>
#include <OrvPlugin/PluginManager.h>

#include <qApi/qApi.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

constexpr std::size_t NameBufferSize = 512;

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualIgnoringAsciiCase(const std::string& text, const std::string& lowerWord) {
    if (text.size() != lowerWord.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (LowerAscii(text[i]) != lowerWord[i]) {
            return false;
        }
    }
    return true;
}

// The text after the last '.' that follows the last '/'.
std::optional<std::string> LastExtension(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.find('/', dot) != std::string::npos) {
        return std::nullopt;
    }
    return name.substr(dot + 1);
}

bool ExpectedPlugin(const std::string& name) {
    if (name.size() < 6 || !EqualIgnoringAsciiCase(name.substr(0, 6), "ruxapp")) {
        return false;
    }
    const std::optional<std::string> extension = LastExtension(name);
    if (!extension) {
        return false;
    }
    for (const char* supported : {"dll", "a", "so", "qext"}) {
        if (EqualIgnoringAsciiCase(*extension, supported)) {
            return true;
        }
    }
    return false;
}

bool ExpectedEarlyPlugin(const std::string& path) {
    const std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (!ExpectedPlugin(base)) {
        return false;
    }
    const std::string stripped = base.substr(0, base.rfind('.'));
    const std::optional<std::string> inner = LastExtension(stripped);
    return inner && EqualIgnoringAsciiCase(*inner, "x");
}

void CheckToLower(const OrvPlugin::PluginManager& manager, const std::string& bytes) {
    const std::string lowered = manager.ToLower(bytes);
    FUZZ_CHECK(lowered.size() == bytes.size(), "ToLower changed the length from %zu to %zu", bytes.size(),
               lowered.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        FUZZ_CHECK(lowered[i] == LowerAscii(bytes[i]), "ToLower turned byte %zu, 0x%02x, into 0x%02x", i,
                   static_cast<unsigned char>(bytes[i]), static_cast<unsigned char>(lowered[i]));
    }
}

void CheckNameRules(const OrvPlugin::PluginManager& manager, const std::string& name) {
    const bool plugin = manager.IsFileNamePlugin(name.c_str());
    FUZZ_CHECK(plugin == ExpectedPlugin(name), "IsFileNamePlugin(\"%s\") is %d", name.c_str(), plugin);

    const std::size_t slash = name.rfind('/');
    const std::size_t baseSize = slash == std::string::npos ? name.size() : name.size() - slash - 1;
    bool early = false;
    try {
        early = manager.IsFileNameEarlyPlugin(name.c_str());
    } catch (const Orv::Exception& e) {
        FUZZ_CHECK(baseSize >= NameBufferSize && e.Status() == StatusBufferTooSmall,
                   "IsFileNameEarlyPlugin(\"%s\") threw %s", name.c_str(), e.what());
        return;
    }
    FUZZ_CHECK(baseSize < NameBufferSize, "IsFileNameEarlyPlugin accepted a base name of %zu bytes", baseSize);
    FUZZ_CHECK(early == ExpectedEarlyPlugin(name), "IsFileNameEarlyPlugin(\"%s\") is %d", name.c_str(), early);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const OrvPlugin::PluginManager manager;
    CheckToLower(manager, std::string(reinterpret_cast<const char*>(data), size));
    const Fuzz::TwoTexts texts = Fuzz::SplitAtNul(data, size);
    CheckNameRules(manager, texts.first);
    CheckNameRules(manager, texts.second);
    return 0;
}
