// What a file is besides its bytes: owner, group, permission bits, times and
// extended attributes (POSIX ACLs among them, as system.posix_acl_*). A copy
// of a tree carries them over so that the copy is the tree, not only its
// content.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/error.h"

namespace fs {

// Name and value, sorted by name.
using ExtendedAttributes = std::vector<std::pair<std::string, std::string>>;

// The extended attributes of the path itself (a symbolic link's own, not
// its target's). A file system without them gives none.
console::MaybeError ReadExtendedAttributes(const std::string& path, ExtendedAttributes& attributes);
// The same for an open file.
console::MaybeError ReadExtendedAttributes(int fd, const std::string& shownPath, ExtendedAttributes& attributes);

// A SHA-256 of names and values, "-" for none: what a manifest records.
std::string ExtendedAttributesDigest(const ExtendedAttributes& attributes);

// What could not be given to a copy because the process may not (owners as
// another user than root, trusted.* attributes) or the file system cannot:
// counted, not failed, as `cp -a` does.
struct AttributeGaps {
  size_t Owners = 0;
  size_t Attributes = 0;

  void Add(const AttributeGaps& other) {
    Owners += other.Owners;
    Attributes += other.Attributes;
  }
};

// Gives an open regular file or folder the source's owner and group, then
// the extended attributes, then the permission bits (after the owner, which
// clears set-id bits), then the access and modification times.
console::MaybeError ApplyAttributes(int fd, const std::string& shownPath, const struct stat& source,
                                    const ExtendedAttributes& attributes, AttributeGaps& gaps);
// The same for a path that is not followed when it is a symbolic link (a
// link has no permission bits of its own).
console::MaybeError ApplyAttributesAt(const std::string& path, const struct stat& source,
                                      const ExtendedAttributes& attributes, AttributeGaps& gaps);

// Sets a path's access and modification times, not following a link.
console::MaybeError SetTimes(const std::string& path, int64_t accessedNs, int64_t modifiedNs);

// Gives a new file or folder of the product the owner and group of what it
// takes the place of, or, when it is new, those of the folder it lands in;
// the permission bits stay (set again, since a new owner clears set-id
// bits). Where the process may not change owners, it stays as it is.
void TakeOwnerOfPlace(int fd, const std::string& target);

// Gives a file just made the owner and group of the folder it lies in, as
// TakeOwnerOfPlace gives a new one.
void TakeOwnerOfFolder(const std::string& path);

// Creates the folder and its missing parents (0755 less the mask), each new
// one owned as the folder it lands in; CreateFolderOwnedAsParentOrExit ends
// the process on failure as CreateDirIfNotExistsOrExit does.
console::MaybeError MakeFoldersOwnedAsParent(const std::string& path);
// The base name of the folder whose second name this is: the one
// MakeFoldersOwnedAsParent gives a folder before it is owned and renamed
// into place ("." + name + ".tmp-dir"); nothing for another name.
std::optional<std::string_view> FolderTemporaryTargetBase(std::string_view name);

void CreateFolderOwnedAsParentOrExit(const std::string& path);

}  // namespace fs
