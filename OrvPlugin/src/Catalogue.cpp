// The plugin directory as a Load would judge each file, run by nothing.
#include "FileJudgement.h"
#include "PluginManagerImpl.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace OrvPlugin {

namespace {

// An exception_ptr gives no direct access to its exception, so it is thrown again here and caught
// by reference to read its text.
std::string WhatOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace

std::vector<PluginCatalogueEntry> PluginManager::Catalogue(PluginLoadPolicy policy) const {
    std::vector<UnjoinableFile> unjoinable;
    const std::vector<std::string> paths = detail::ListPluginPaths(*this, &unjoinable);
    std::vector<PluginCatalogueEntry> entries;
    entries.reserve(paths.size() + unjoinable.size());
    for (const std::string& path : paths) {
        detail::FileVerdict verdict = detail::JudgeFile(impl_->journal.get(), path, policy);
        entries.push_back({path, std::move(verdict.manifest), verdict.loadable, std::move(verdict.reason)});
    }
    // A name that could not be joined to a path has nothing to judge: it is entered under its bare
    // name, without a manifest, as not loadable, after the judged files.
    for (const UnjoinableFile& file : unjoinable) {
        entries.push_back({file.name, std::nullopt, false, WhatOf(file.failure)});
    }
    return entries;
}

}  // namespace OrvPlugin
