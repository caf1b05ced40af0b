// Where doctor finds the driver library. An integrator downloads two zips
// side by side, the driver's (the one the platform installs) and the tools',
// and unpacks the tools' alone: doctor then takes the library of its own
// system and width out of the driver's zip itself, so that nothing has to be
// unpacked by hand.
#pragma once

#include "DriverArchive.h"
#include "DoctorTexts.h"

#include <string>

namespace kvhost {

struct FoundLibrary {
    // The library to load. When none was found: where it was looked for
    // first, so that loading it fails with the system's own words.
    std::string path;
    // The driver's zip the library was taken out of, or the one that gave
    // none; "" when no zip was involved.
    std::string archive;
    ArchiveTrouble trouble = ArchiveTrouble::none;
};

// Looks, in this order: `given` (--library: a library file, or the driver's
// zip); the library beside the program; the driver's zip
// kv_exchange_<version>.zip, the highest version, beside the program or else
// in the folder that holds the tools' folder (two folders up from the
// program, where the two zips were downloaded and the tools' zip unpacked);
// the library in the current folder. A library taken out of a zip goes to a
// private temporary folder, removed with the finder.
class LibraryFinder {
public:
    // `prefix` names the temporary folder: "kvhost", "kvdoctor".
    explicit LibraryFinder(std::string prefix) : prefix_(std::move(prefix)) {}
    ~LibraryFinder();
    LibraryFinder(const LibraryFinder&) = delete;
    LibraryFinder& operator=(const LibraryFinder&) = delete;

    // `programFolder` with its trailing separator, as toolsys::programFolder
    // gives it; "" when unknown.
    FoundLibrary find(const std::string& given, const std::string& programFolder);
    FoundLibrary find(const std::string& given);

    // The library of this program's system and width out of `archive`.
    FoundLibrary takeFromArchive(const std::string& archive);

    // Where the libraries taken out of zips lie; "" until one was.
    const std::string& temporaryFolder() const { return temporaryFolder_; }
    // Removes that folder now, for a process that ends without unwinding.
    // (A library still loaded from it stays where Windows keeps it.)
    void removeFolder();

private:
    std::string prefix_;
    std::string temporaryFolder_;
};

// Whether a path names a zip, by its extension in any letter case.
bool namesArchive(const std::string& path);

// The version in the driver zip's name: "2.60" for kv_exchange_2.60.zip; ""
// for any other name (the tools' zip kv_exchange_tools_2.60.zip among them).
std::string driverArchiveVersion(const std::string& fileName);

// The driver's zip of the highest version in `folder`; "" when it holds none.
std::string newestDriverArchive(const std::string& folder);

// The file the report's library line names: the library's own path, or its
// name and the zip it came from.
std::string libraryShownAs(const FoundLibrary& found, const DoctorTexts& texts);

// Why a zip gave no library, in the report's language; "" when it gave one.
std::string archiveTroubleText(const FoundLibrary& found, const DoctorTexts& texts);

}  // namespace kvhost
