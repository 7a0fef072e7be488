// The memory card of the simulated camera: a folder of the host, reached only through
// camera paths ("A:\\DCIM\\IMG_0001.JPG").
//
// Confinement: a camera path is taken apart into plain names and walked from a folder
// descriptor of the card root with openat(O_NOFOLLOW), one component at a time. "." and
// "..", names with '/', ':' or characters a card cannot hold, other drives and paths
// without the drive are refused before anything is opened; a symbolic link anywhere on
// the way (or at the end) is refused, never followed, also when it points inside the
// card. Operations on the last component use the *at() calls with the parent's
// descriptor and O_NOFOLLOW / AT_SYMLINK_NOFOLLOW, so a link swapped in between the
// check and the use is not followed either. Nothing outside the card folder is opened.
// A regular file with more than one hard link (it may be a file outside the card as
// well) is refused like a symbolic link by every operation that reads, writes or
// changes a file, checked on the opened descriptor.
//
// Results are camera error codes (camsim/protocol.h), kCamOk on success.
//
// OS calls: every OS call of the system goes through the platform layer, with one
// exception, the card's own files (camsim/src/card*.cpp). Keeping camera paths inside the
// card folder is the card's own job, done with the *at() calls on its own folder
// descriptors, so those calls stay here; nothing else in camsim touches the card's
// descriptors (an open file is read through read_at() and file_size()).
//
// Thread-safety: none; the camera calls it under its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bytes.h"
#include "platform/unique_fd.h"

namespace camsim {

// Descriptors are owned by the platform's one descriptor owner.
using plat::UniqueFd;

// One entry of a directory listing (encoded by the listing, see protocol.h).
struct CardEntry {
  uint8_t attributes = 0;
  uint32_t size = 0;
  uint32_t time = 0;
  std::string path;  // camera path
};

class Card {
 public:
  // Opens the card folder. `drive` is a letter and a colon. `capacity_kib` 0 takes the
  // capacity from the file system. Returns 0 or an errno value.
  static int open(const std::string& folder, const std::string& drive, uint64_t capacity_kib,
                  std::unique_ptr<Card>* out);

  const std::string& drive() const { return drive_; }
  const std::string& folder() const { return folder_; }

  // Capacity and free space in KiB (clamped to 32 bits by the caller).
  uint32_t space(uint64_t* capacity_kib, uint64_t* free_kib) const;

  // The whole file; one larger than `limit` bytes is refused with kCamErrIo before
  // anything is read or allocated.
  uint32_t read_file(const std::string& path, uint64_t limit, Bytes* out) const;
  // The first `length` bytes of a file (all of it when it is shorter).
  uint32_t read_head(const std::string& path, uint64_t length, Bytes* out) const;
  // Opens a file for reading through a handle; `size`, when given, receives its size.
  uint32_t open_for_reading(const std::string& path, UniqueFd* out, uint64_t* size = nullptr) const;
  // A file opened with open_for_reading: its size now, and up to `length` bytes from
  // `offset` (fewer at its end; *got is what was read).
  static uint32_t file_size(const UniqueFd& file, uint64_t* size);
  static uint32_t read_at(const UniqueFd& file, uint64_t offset, uint8_t* out, size_t length,
                          size_t* got);
  // Writes `length` bytes at `offset` (see kPutKind* in protocol.h). `free_kib` is the
  // space left on the card: growth beyond it is refused with kCamErrCardFull.
  uint32_t write_block(const std::string& path, uint32_t kind, uint32_t offset, const uint8_t* data,
                       uint32_t length, uint64_t free_kib) const;
  uint32_t create_folder(const std::string& path) const;
  uint32_t remove_folder(const std::string& path) const;
  uint32_t delete_file(const std::string& path) const;
  uint32_t set_attributes(const std::string& path, uint32_t attributes) const;
  uint32_t set_time(const std::string& path, uint32_t time) const;

  // Listing of `path` (a folder: its entries, all levels when `recursive`; a file: that
  // file). `pattern` (may be empty) filters entry names with * and ?, case-insensitive.
  uint32_t list(const std::string& path, bool recursive, const std::string& pattern,
                std::vector<CardEntry>* out) const;

  // Result of taking a camera path apart; public for the listing's own use.
  struct Resolved {
    UniqueFd parent;                      // folder holding the last component
    std::string name;                     // last component; empty for the root
    std::vector<std::string> components;  // all components, for rebuilding the path
  };
  // Walks every component but the last. Returns kCamOk, kCamErrBadPath,
  // kCamErrNoSuchFile (a folder on the way missing) or kCamErrNotFolder.
  uint32_t resolve(const std::string& path, Resolved* out) const;
  // The camera path of `components` ("A:\\X\\Y"; "A:\\" for none).
  std::string camera_path(const std::vector<std::string>& components) const;

 private:
  Card(std::string folder, std::string drive, uint64_t capacity_kib, UniqueFd root);
  uint64_t used_kib() const;

  std::string folder_;
  std::string drive_;
  uint64_t capacity_kib_;
  UniqueFd root_;
};

// Splits a camera path into its components. Returns kCamOk or kCamErrBadPath.
uint32_t split_camera_path(const std::string& path, const std::string& drive,
                           std::vector<std::string>* components);

// Case-insensitive match of `name` against a pattern with * and ?.
bool match_pattern(const std::string& pattern, const std::string& name);

// Camera error code for an errno value of a card operation.
uint32_t card_error(int err);

}  // namespace camsim
