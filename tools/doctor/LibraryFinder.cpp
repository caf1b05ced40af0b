/*
 * Finds the driver library that doctor checks: a path the user gave, the library beside the
 * program, or the newest kv_exchange_ zip near the program. A library taken from a zip is unpacked
 * into a temporary folder that the finder makes on first need, reuses afterwards and removes when
 * destroyed. Zips are ranked by the version in their names. The resulting FoundLibrary, with path,
 * archive and trouble, is worded for reports by the two text helpers at the end.
 */
#include "LibraryFinder.h"

#include "DoctorAdvice.h"
#include "HostAbi.h"
#include "ToolSystem.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace kvhost {

namespace fs = std::filesystem;

namespace {

FoundLibrary libraryFile(std::string path) {
    FoundLibrary found;
    found.path = std::move(path);
    return found;
}

bool isFile(const fs::path& path) {
    std::error_code ignored;
    return fs::is_regular_file(path, ignored);
}

// The version's numbers; a number compares by its value however long.
std::vector<std::string> versionParts(const std::string& version) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = version.find('.', start);
        std::string part = version.substr(start, dot - start);
        // Leading zeros go, so "060" compares as "60"; a part of only zeros becomes "", because
        // find_first_not_of gives npos and min caps it at the size.
        part.erase(0, std::min(part.find_first_not_of('0'), part.size()));
        parts.push_back(part);
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

bool olderVersion(const std::string& a, const std::string& b) {
    const std::vector<std::string> x = versionParts(a), y = versionParts(b);
    for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
        // With leading zeros gone, a longer digit string is the larger number: "9" is older than
        // "10"; equal lengths compare as text.
        if (x[i].size() != y[i].size()) return x[i].size() < y[i].size();
        if (x[i] != y[i]) return x[i] < y[i];
    }
    // Equal up to the shorter one: the shorter is older, so "2.6" is older than "2.6.1".
    return x.size() < y.size();
}

}  // namespace

LibraryFinder::~LibraryFinder() {
    removeFolder();
}

void LibraryFinder::removeFolder() {
    if (temporaryFolder_.empty()) return;
    std::error_code ignored;
    fs::remove_all(fs::u8path(temporaryFolder_), ignored);
    temporaryFolder_.clear();
}

FoundLibrary LibraryFinder::find(const std::string& given) {
    return find(given, toolsys::programFolder());
}

FoundLibrary LibraryFinder::find(const std::string& given, const std::string& programFolder) {
    // A given name ending in ".zip", in any case, is unpacked; any other is taken as the library
    // itself, without checking that it exists.
    if (!given.empty()) return namesArchive(given) ? takeFromArchive(given) : libraryFile(given);
    if (!programFolder.empty()) {
        const fs::path beside = fs::u8path(programFolder) / kLibraryFileName;
        if (isFile(beside)) return libraryFile(beside.u8string());
        // "…/kv_exchange_tools_2.60/linux-x86_64/": the program's folder,
        // then the one that holds kv_exchange_tools_2.60/.
        const fs::path own = fs::u8path(programFolder).parent_path();
        for (const fs::path& folder : {own, own.parent_path().parent_path()}) {
            // An empty folder is skipped, as when the program folder has too few parents; the
            // first folder with an archive wins.
            if (folder.empty()) continue;
            const std::string archive = newestDriverArchive(folder.u8string());
            if (!archive.empty()) return takeFromArchive(archive);
        }
    }
    const std::string here = toolsys::inCurrentFolder(kLibraryFileName);
    // Nothing found near the program: the current folder's library when it is there or no program
    // folder is known, else the path beside the program although no file is there.
    if (programFolder.empty() || isFile(fs::u8path(here))) return libraryFile(here);
    return libraryFile((fs::u8path(programFolder) / kLibraryFileName).u8string());
}

FoundLibrary LibraryFinder::takeFromArchive(const std::string& archive) {
    FoundLibrary found;
    found.archive = archive;
    // The folder is made once per finder, so every extraction writes to the same file path inside
    // it.
    if (temporaryFolder_.empty()) temporaryFolder_ = toolsys::makeTemporaryFolder(prefix_);
    // No folder could be made: cannotWrite, with found.path left empty.
    if (temporaryFolder_.empty()) {
        found.trouble = ArchiveTrouble::cannotWrite;
        return found;
    }
    found.path = (fs::u8path(temporaryFolder_) / kLibraryFileName).u8string();
    std::string detail;
    found.trouble = extractArchiveEntry(archive, kLibraryFileName, found.path, detail);
    return found;
}

bool namesArchive(const std::string& path) {
    // Names shorter than ".zip" cannot end in it; the last four characters are lowered in ASCII
    // only, so "DRIVER.ZIP" counts.
    if (path.size() < 4) return false;
    std::string extension = path.substr(path.size() - 4);
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return extension == ".zip";
}

std::string driverArchiveVersion(const std::string& fileName) {
    static const std::string kStem = "kv_exchange_", kExtension = ".zip";
    // Something must lie between stem and extension: "kv_exchange_.zip" is rejected.
    if (fileName.size() <= kStem.size() + kExtension.size() ||
        fileName.compare(0, kStem.size(), kStem) != 0 ||
        fileName.compare(fileName.size() - kExtension.size(), kExtension.size(), kExtension) != 0) {
        return {};
    }
    const std::string version =
        fileName.substr(kStem.size(), fileName.size() - kStem.size() - kExtension.size());
    // Numbers with single dots between them: "2.60", "3".
    bool digitBefore = false;
    // Digits with single dots between them: "2..60", ".2" and "2." are rejected, as is
    // "tools_2.60" from "kv_exchange_tools_2.60.zip".
    for (const char c : version) {
        if (c >= '0' && c <= '9') {
            digitBefore = true;
        } else if (c == '.' && digitBefore) {
            digitBefore = false;
        } else {
            return {};
        }
    }
    return digitBefore ? version : std::string();
}

std::string newestDriverArchive(const std::string& folder) {
    std::string newest, newestVersion;
    std::error_code error;
    // Iteration stops at the first error, so an unreadable folder gives "".
    for (fs::directory_iterator entry(fs::u8path(folder), error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().u8string();
        const std::string version = driverArchiveVersion(name);
        if (version.empty() || !isFile(entry->path())) continue;
        // Equal versions keep the archive met first; only a strictly newer one replaces it.
        if (newest.empty() || olderVersion(newestVersion, version)) {
            newest = entry->path().u8string();
            newestVersion = version;
        }
    }
    return newest;
}

std::string libraryShownAs(const FoundLibrary& found, const DoctorTexts& texts) {
    // A plain file is shown by its path; one from a zip by its name inside that archive.
    if (found.archive.empty()) return found.path;
    return texts(Text::libraryInArchive, {kLibraryFileName, found.archive});
}

std::string archiveTroubleText(const FoundLibrary& found, const DoctorTexts& texts) {
    switch (found.trouble) {
        case ArchiveTrouble::none: return {};
        case ArchiveTrouble::cannotOpen: return texts(Text::archiveCannotOpen, {found.archive});
        case ArchiveTrouble::notZip: return texts(Text::archiveNotZip, {found.archive});
        case ArchiveTrouble::damaged:
            return texts(Text::archiveDamaged, {found.archive, kLibraryFileName});
        case ArchiveTrouble::unknownPacking:
            return texts(Text::archiveUnknownPacking, {found.archive, kLibraryFileName});
        case ArchiveTrouble::noEntry:
            return texts(Text::archiveNoLibrary,
                         {found.archive, kLibraryFileName, texts(PlatformText::librarySystem)});
        case ArchiveTrouble::cannotWrite:
            return texts(Text::archiveCannotUnpack, {found.archive});
    }
    // Reached only for a value outside ArchiveTrouble's enumerators.
    return {};
}

}  // namespace kvhost
