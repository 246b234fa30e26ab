#include "rdm/RdmFileTransferTypes.h"

#include <cstring>

namespace E137_4 {

FileDescriptor FileDescriptor::softwareUpdate() {
    FileDescriptor file;
    file.fileId = 1;
    file.capabilities = 0x0080003F;
    std::memcpy(file.description.data(), "Software update", 15);
    std::memcpy(file.suffix.data(), "bin", 3);
    file.downloadAvailable = true;
    file.uploadCompatible = true;
    file.validationAccept = true;
    file.commitAccept = true;
    return file;
}

}  // namespace E137_4
