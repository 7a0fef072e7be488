// The package descriptor FirmInfo.txt: reading it into the package record, finding the
// listed entries in the package folder, and releasing the record.
//
// Format, as packages are written: single-byte text read line by line (a carriage return
// before a line feed is dropped; a line longer than 258 bytes and its break arrives in
// pieces of 259 bytes, each piece a line of its own; a last line without a line break is
// never used). A line starting with "-" or an empty line ends the current section; a line
// starting with "[" selects the section whose name it holds anywhere ("Firmware Folder
// Name", "Firmware File Name", "Camera Model Name", "Firmware Version", "CF Capacity",
// looked for in this order) or makes the descriptor invalid; any other line is a value of
// the current section, kept byte for byte. The descriptor is valid with at least one entry,
// one model name, exactly one version and exactly one capacity greater than 0.
//
// Thread-safety: none; the user-interface thread reads, scans and releases the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/package.h"
#include "corvane/resources.h"
#include "corvane/ui.h"

namespace corvane {

// Results of ReadFirmwareDescriptor (0 is success).
enum DescriptorResult : int32_t {
  DESC_NOT_FOUND = -1,   // cannot be opened (message 41)
  DESC_READ_ERROR = -2,  // a read failed (message 42)
  DESC_NO_MEMORY = -10,  // an allocation failed (message 40)
  DESC_INVALID = -20,    // not a valid descriptor (message 43)
};

// A source of the descriptor's bytes (the file; memory in tests and in the fuzzer).
class DescriptorSource {
 public:
  virtual ~DescriptorSource() = default;
  // Up to size bytes into buffer; *got 0 at the end. Returns 0 or an error.
  virtual int Read(char* buffer, size_t size, size_t* got) = 0;
};

// Reads FirmInfo.txt of the package folder (its name is text 35 of strings; a name that
// differs only in letter case is accepted when there is no exact one) into package, which
// must be empty. After a failure the record keeps what was read, and descriptorRead is
// set once the file was opened, so that ReleaseFirmwarePackage frees it.
int32_t ReadFirmwareDescriptor(const StringTable& strings, FirmwarePackage& package);
// The same with the program's own string table.
int32_t ReadFirmwareDescriptor(FirmwarePackage& package);

// The reading proper, over any source (steps after opening the file): the section names
// are texts 36, 78, 37, 38 and 39 of strings. Sets descriptorRead.
int32_t ParseFirmwareDescriptor(const StringTable& strings, DescriptorSource& source,
                                FirmwarePackage& package);

// Finds every entry in the package folder: a folder stays a folder entry, a regular file
// sets isFile and its size. localName receives the name as the folder holds it. 0 when all
// were found, 27 at the first entry that is missing, names no single entry of the folder
// (a path separator, "." or ".."), is a link or a special file, or whose path does not
// fit 260 bytes. A name with the wildcards * and ? names its first match in byte order.
int32_t ScanPackageEntries(FirmwarePackage& package);

// Empties the record: when it holds a read descriptor, unlocks and detaches the camera if
// the checks connected it, and with restore puts the link libraries back (ui shows the
// restore's message 81 owned by owner). A second call does nothing.
void ReleaseFirmwarePackage(UserInterface& ui, Window owner, bool restore,
                            FirmwarePackage& package);

// The line without one trailing line feed.
std::optional<std::string> CopyDescriptorValue(std::string_view line);
// The capacity of a value line: -1 for an empty line; otherwise the line without its last
// byte read as a decimal number (leading white space, optional sign, digits up to the
// first other byte; none gives 0), held to the range of a signed 32-bit number.
int32_t ParseCapacity(std::string_view line);

}  // namespace corvane
