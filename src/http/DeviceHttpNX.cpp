#include "http/DeviceHttpNX.h"

#include "api/DeviceApiErrors.h"
#include "api/DeviceApiNXBase.h"
#include "api/KaldorUploadApi.h"
#include "commands/KaldorUploadFile.h"
#include "foundation/AppPaths.h"
#include "foundation/BoundedJson.h"
#include "foundation/NXLogging.h"
#include "foundation/StringFunctions.h"
#include "http/ApiResponse.h"
#include "http/HttpServer.h"
#include "http/RestBindings.h"

#include "rest/model/ActivityLogEntry.h"
#include "rest/model/ArtNetPortUpdate.h"
#include "rest/model/CommandResponse.h"
#include "rest/model/DeviceDeviceIdIpConfigPost_request.h"
#include "rest/model/UpdateDeviceNameRequest.h"
#include "rest/model/UpdateDmxPersonalityRequest.h"
#include "rest/model/UpdateDmxStartAddressRequest.h"
#include "rest/model/UpdateKaldorProperty.h"
#include "rest/model/_device__deviceId__cues_get_200_response.h"

#include <fstream>
#include <stop_token>

namespace ks::http {

namespace detail {

const char* kaldorUploadKindName(KaldorUploadKind kind) {
    return kind == KaldorUploadKind::Firmware ? "firmware" : "web-interface";
}

SpoolFileCleanup::~SpoolFileCleanup() { cleanupNow(); }

void SpoolFileCleanup::cleanupNow() {
    if (armed && !path.empty()) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    armed = false;
}

std::shared_ptr<const ks::core::KaldorUploadFile> makeSpoolUploadFile(const std::filesystem::path& path,
                                                                      std::string filename, std::uint64_t size) {
    const auto removeFile = [](const std::filesystem::path& p) {
        std::error_code ec;
        std::filesystem::remove(p, ec);
    };
    ks::core::KaldorUploadFile* raw = nullptr;
    try {
        raw = new ks::core::KaldorUploadFile{path, std::move(filename), size};
        return std::shared_ptr<const ks::core::KaldorUploadFile>(raw, [removeFile](const ks::core::KaldorUploadFile* file) {
            removeFile(file->path);
            delete file;
        });
    } catch (...) {
        // shared_ptr's constructor calls the deleter itself when it fails; only `new` failing lands here
        // with nothing to free.
        if (raw == nullptr)
            removeFile(path);
        throw;
    }
}

void respondStreamedKaldorUpload(ks::core::KaldorUploadApi& uploads, KaldorUploadKind kind, const std::string& deviceId,
                                 std::shared_ptr<const ks::core::KaldorUploadFile> file, web::ResponseCallback&& callback) {
    try {
        auto record = kind == KaldorUploadKind::WebInterface ? uploads.uploadKaldorWebInterfaceFile(deviceId, std::move(file))
                                                             : uploads.uploadKaldorFirmwareFile(deviceId, std::move(file));
        respondCommand(std::move(callback), record);
    } catch (const ks::core::DeviceNotFoundError& e) {
        NXLOG_WARNING().deviceId(deviceId).kv("uploadKind", kaldorUploadKindName(kind)).errorMessage(e.what())
            .message("Kaldor streamed upload rejected: device not found");
        response::msg(std::move(callback), 404, e.what());
    } catch (const std::invalid_argument& e) {
        NXLOG_WARNING().deviceId(deviceId).kv("uploadKind", kaldorUploadKindName(kind)).errorMessage(e.what())
            .message("Kaldor streamed upload rejected: invalid request");
        response::msg(std::move(callback), 400, e.what());
    } catch (const std::exception& e) {
        NXLOG_ERROR().deviceId(deviceId).kv("uploadKind", kaldorUploadKindName(kind)).errorMessage(e.what())
            .message("Kaldor streamed upload failed");
        response::msg(std::move(callback), 500, "Kaldor upload failed");
    }
}

namespace {

struct StreamingUploadState {
    std::filesystem::path spoolPath;
    SpoolFileCleanup cleanup;
    std::ofstream out;
    std::string filename;
    std::uint64_t bytesWritten = 0;
    bool sawFilePart = false;
    bool receiving = false;
    bool tooLarge = false;
    bool failed = false;
    bool invalidFilename = false;
    // The reply, once: a body that grows too large is answered at once (the framework would otherwise
    // answer the route limit with its own 413 first).
    web::ResponseCallback callback;
    bool answered = false;

    ~StreamingUploadState() {
        if (out.is_open())
            out.close();
    }
    void dropFile() {
        if (out.is_open())
            out.close();
        receiving = false;
        cleanup.cleanupNow();
    }
};

} // namespace

void handleStreamedKaldorUpload(std::shared_ptr<ks::core::KaldorUploadApi> uploads, std::filesystem::path spoolDirectory,
                                KaldorUploadKind kind, const web::HttpRequestPtr& request, web::RequestStreamPtr stream,
                                web::ResponseCallback&& callback, std::string deviceId) {
    // A refusal that does not depend on the file is answered before the body is read: nothing is spooled.
    try {
        if (const auto refusal = uploads->kaldorUploadRefusal(deviceId)) {
            respondCommand(std::move(callback), *refusal);
            return;
        }
    } catch (const std::exception& e) {
        NXLOG_ERROR().deviceId(deviceId).kv("uploadKind", kaldorUploadKindName(kind)).errorMessage(e.what())
            .message("Kaldor streamed upload failed");
        response::msg(std::move(callback), 500, "Kaldor upload failed");
        return;
    }
    auto state = std::make_shared<StreamingUploadState>();
    state->callback = std::move(callback);
    auto onHeader = [state, kind, spoolDirectory](const web::MultipartHeader& header) {
        if (state->sawFilePart || header.filename.empty()) {
            state->receiving = false;
            return;
        }
        try {
            const auto name = sanitizeUploadFilename(header.filename);
            if (!name) {
                state->sawFilePart = true;
                state->invalidFilename = true;
                state->receiving = false;
                return;
            }
            state->filename = *name;
            std::filesystem::create_directories(spoolDirectory);
            state->spoolPath = spoolDirectory / (StringFunctions::generateRandomId() + "_" + *name);
            state->cleanup.cleanupNow();
            state->cleanup.path = state->spoolPath;
            state->cleanup.armed = true;
            state->out.open(state->spoolPath, std::ios::binary | std::ios::trunc);
            state->sawFilePart = true;
            state->receiving = state->out.is_open();
            state->failed = !state->receiving;
            NXLOG_INFO().message(std::string("Kaldor ") + kaldorUploadKindName(kind) + " recovery upload spooling filename='" +
                                 state->filename + "' path='" + state->spoolPath.string() +
                                 "' opened=" + (state->receiving ? "true" : "false"));
        } catch (const std::exception& e) {
            NXLOG_ERROR().kv("uploadKind", kaldorUploadKindName(kind)).errorMessage(e.what())
                .message("Kaldor streamed upload failed to prepare spool file");
            state->sawFilePart = true;
            state->failed = true;
            state->dropFile();
        }
    };
    auto onData = [state](const char* data, std::size_t length) {
        if (!state->receiving)
            return;
        if (length == 0) {
            state->out.close();
            state->receiving = false;
            return;
        }
        if (state->bytesWritten + length > kGatewayImageMaxBytes) {
            state->tooLarge = true;
            state->dropFile();
            state->answered = true;
            response::msg(std::move(state->callback), 413, "Upload file exceeds the 1 GB limit");
            return;
        }
        state->out.write(data, static_cast<std::streamsize>(length));
        state->bytesWritten += length;
        if (!state->out) {
            state->failed = true;
            state->dropFile();
        }
    };
    auto onFinish = [uploads = std::move(uploads), kind, state,
                     deviceId = std::move(deviceId)](std::optional<std::string> error) mutable {
        if (state->out.is_open())
            state->out.close();
        if (state->answered) {
            state->cleanup.cleanupNow();
            return;
        }
        auto cb = std::move(state->callback);
        // Size first: a body that grew too large is refused as such, whatever broke off after it.
        if (state->tooLarge) {
            state->cleanup.cleanupNow();
            response::msg(std::move(cb), 413, "Upload file exceeds the 1 GB limit");
            return;
        }
        if (error) {
            state->cleanup.cleanupNow();
            response::msg(std::move(cb), 400, "Invalid multipart upload request");
            return;
        }
        if (!state->sawFilePart) {
            response::msg(std::move(cb), 400, "Missing multipart file field 'file'");
            return;
        }
        if (state->invalidFilename) {
            response::msg(std::move(cb), 400, "Invalid upload filename");
            return;
        }
        if (state->failed) {
            state->cleanup.cleanupNow();
            response::msg(std::move(cb), 500, "Failed to store upload file");
            return;
        }
        NXLOG_INFO().message(std::string("Kaldor ") + kaldorUploadKindName(kind) + " recovery upload spooled filename='" +
                             state->filename + "' path='" + state->spoolPath.string() +
                             "' bytes=" + std::to_string(state->bytesWritten));
        auto file = makeSpoolUploadFile(state->spoolPath, std::move(state->filename), state->bytesWritten);
        state->cleanup.armed = false;
        respondStreamedKaldorUpload(*uploads, kind, deviceId, std::move(file), std::move(cb));
    };
    stream->setStreamReader(
        web::RequestStreamReader::newMultipartReader(request, std::move(onHeader), std::move(onData), std::move(onFinish)));
}

} // namespace detail

DeviceHttpNX::DeviceHttpNX(std::shared_ptr<const RestServices> services, HttpServer& server)
    : services_(std::move(services)), server_(server) {}

std::filesystem::path DeviceHttpNX::spoolDirectory() const {
    return services_->spoolDirectory.empty() ? AppPaths::kaldorUploads() : services_->spoolDirectory;
}

// ---- command routes -----------------------------------------------------------------------------------

void DeviceHttpNX::deviceDeviceIdArtnetPortPost(Request, Callback callback, std::string deviceId,
                                                model::ArtNetPortUpdate body) {
    detail::respondCommand(std::move(callback), services_->device->deviceDeviceIdArtnetPortPost(std::move(deviceId), body));
}
void DeviceHttpNX::deviceDeviceIdDeviceNamePost(Request, Callback callback, std::string deviceId,
                                                model::UpdateDeviceNameRequest body) {
    detail::respondCommand(std::move(callback), services_->device->deviceDeviceIdDeviceNamePost(std::move(deviceId), body));
}
void DeviceHttpNX::deviceDeviceIdDmxPersonalityPost(Request, Callback callback, std::string deviceId,
                                                    model::UpdateDmxPersonalityRequest body) {
    detail::respondCommand(std::move(callback),
                           services_->device->deviceDeviceIdDmxPersonalityPost(std::move(deviceId), body));
}
void DeviceHttpNX::deviceDeviceIdDmxStartAddressPost(Request, Callback callback, std::string deviceId,
                                                     model::UpdateDmxStartAddressRequest body) {
    detail::respondCommand(std::move(callback),
                           services_->device->deviceDeviceIdDmxStartAddressPost(std::move(deviceId), body));
}
void DeviceHttpNX::deviceDeviceIdFactoryResetPost(Request, Callback callback, std::string deviceId) {
    detail::respondCommand(std::move(callback), services_->device->deviceDeviceIdFactoryResetPost(std::move(deviceId)));
}
void DeviceHttpNX::deviceDeviceIdFirmwareUpdatePost(Request, Callback callback, std::string deviceId) {
    detail::respondCommand(std::move(callback), services_->device->deviceDeviceIdFirmwareUpdatePost(std::move(deviceId)));
}
void DeviceHttpNX::deviceDeviceIdIdentifyStatusPost(Request, Callback callback, std::string deviceId,
                                                    std::string status) {
    detail::respondCommand(std::move(callback),
                           services_->device->deviceDeviceIdIdentifyStatusPost(std::move(deviceId), std::move(status)));
}
void DeviceHttpNX::deviceDeviceIdIpConfigPost(Request, Callback callback, std::string deviceId,
                                              model::DeviceDeviceIdIpConfigPost_request body) {
    detail::respondCommand(std::move(callback), services_->device->deviceDeviceIdIpConfigPost(std::move(deviceId), body));
}
void DeviceHttpNX::deviceDeviceIdKaldorPost(Request, Callback callback, std::string deviceId,
                                            model::UpdateKaldorProperty body) {
    detail::respondCommand(std::move(callback), services_->device->deviceDeviceIdKaldorPost(std::move(deviceId), body));
}
void DeviceHttpNX::deviceDeviceIdRebootPost(Request, Callback callback, std::string deviceId) {
    detail::respondCommand(std::move(callback), services_->device->deviceDeviceIdRebootPost(std::move(deviceId)));
}

// ---- reads --------------------------------------------------------------------------------------------

void DeviceHttpNX::deviceDeviceIdCuesGet(Request, Callback callback, std::string deviceId) {
    try {
        nlohmann::json body;
        to_json(body, services_->device->deviceDeviceIdCuesGet(std::move(deviceId)));
        response::json(std::move(callback), 200, body);
    } catch (const ks::core::DeviceNotFoundError& e) {
        NXLOG_WARNING().errorMessage(e.what()).message("Device not found fetching cues");
        response::msg(std::move(callback), 404, e.what());
    } catch (const std::invalid_argument& e) {
        response::msg(std::move(callback), 400, e.what());
    } catch (const std::exception& e) {
        NXLOG_WARNING().errorMessage(e.what()).message("Error fetching cues");
        response::msg(std::move(callback), 500, e.what());
    }
}

void DeviceHttpNX::deviceDeviceIdActivityLogsGet(Request, Callback callback, std::string deviceId) {
    // A device's activity log is read from the store (60-250 ms over 50,000 rows): on the store workers.
    auto services = services_;
    server_.runBlocking(BlockingKind::Store, std::move(callback),
                        [services, deviceId = std::move(deviceId)](std::stop_token, web::ResponseCallback reply) mutable {
        try {
            nlohmann::json body = nlohmann::json::array();
            for (const auto& entry : services->device->deviceDeviceIdActivityLogsGet(std::move(deviceId))) {
                nlohmann::json item;
                to_json(item, entry);
                body.push_back(std::move(item));
            }
            response::json(std::move(reply), 200, body);
        } catch (const ks::core::DeviceNotFoundError& e) {
            NXLOG_WARNING().errorMessage(e.what()).message("Device not found fetching activity logs");
            response::msg(std::move(reply), 404, e.what());
        } catch (const std::exception& e) {
            NXLOG_WARNING().errorMessage(e.what()).message("Error fetching activity logs");
            response::msg(std::move(reply), 500, e.what());
        }
    });
}

// ---- gateway uploads ----------------------------------------------------------------------------------

void DeviceHttpNX::handleKaldorFirmwareUploadStream(const web::HttpRequestPtr& request, web::RequestStreamPtr stream,
                                                    web::ResponseCallback&& callback, std::string deviceId) {
    detail::handleStreamedKaldorUpload(services_->kaldorUploads, spoolDirectory(), detail::KaldorUploadKind::Firmware,
                                       request, std::move(stream), std::move(callback), std::move(deviceId));
}

void DeviceHttpNX::handleKaldorWebInterfaceUploadStream(const web::HttpRequestPtr& request, web::RequestStreamPtr stream,
                                                        web::ResponseCallback&& callback, std::string deviceId) {
    detail::handleStreamedKaldorUpload(services_->kaldorUploads, spoolDirectory(), detail::KaldorUploadKind::WebInterface,
                                       request, std::move(stream), std::move(callback), std::move(deviceId));
}

// ---- RDM file transfer --------------------------------------------------------------------------------

namespace {

struct FtcStreamingUploadState {
    std::vector<std::uint8_t> data;
    std::string fileIdText;
    bool sawFile = false;
    bool receivingFile = false;
    bool receivingFileId = false;
    bool tooLarge = false;
    web::ResponseCallback callback; // answered at once when the file grows too large
    bool answered = false;
};

constexpr std::size_t kMaxFileIdTextBytes = 64;

// Answers an exception of a transfer with its status.
void respondTransferError(web::ResponseCallback&& callback, const std::exception& error, bool invalidArgumentIsBadRequest) {
    response::msg(std::move(callback), ks::core::deviceExceptionHttpStatus(error, invalidArgumentIsBadRequest), error.what());
}

} // namespace

void DeviceHttpNX::handleRdmFtcUploadStream(const web::HttpRequestPtr& request, web::RequestStreamPtr stream,
                                            web::ResponseCallback&& callback, std::string deviceId) {
    const auto& rdm = services_->rdmFtc;
    try {
        if (rdm.requireAccess)
            rdm.requireAccess(deviceId);
    } catch (const std::exception& e) {
        const int status = dynamic_cast<const ks::core::DeviceForbiddenError*>(&e)  ? 403
                           : dynamic_cast<const ks::core::DeviceNotFoundError*>(&e) ? 404
                                                                                     : 500;
        response::msg(std::move(callback), status, e.what());
        return;
    }
    auto state = std::make_shared<FtcStreamingUploadState>();
    state->callback = std::move(callback);
    std::optional<std::uint8_t> paramFileId;
    if (request->hasParameter("fileId"))
        paramFileId = detail::parseFileIdText(request->getParameter("fileId"));

    auto onHeader = [state](const web::MultipartHeader& header) {
        state->receivingFile = state->receivingFileId = false;
        if (header.name == "file" && !header.filename.empty() && !state->sawFile) {
            state->sawFile = state->receivingFile = true;
            state->data.clear();
        } else if (header.name == "fileId" && header.filename.empty()) {
            state->receivingFileId = true;
            state->fileIdText.clear();
        }
    };
    auto onData = [state](const char* data, std::size_t length) {
        if (length == 0) {
            state->receivingFile = state->receivingFileId = false;
            return;
        }
        if (state->receivingFile) {
            if (state->data.size() + length > kRdmUploadMaxBytes) {
                state->tooLarge = true;
                state->receivingFile = false;
                std::vector<std::uint8_t>().swap(state->data);
                state->answered = true;
                response::msg(std::move(state->callback), 413, "Upload file exceeds the 32 MB limit");
                return;
            }
            state->data.insert(state->data.end(), data, data + length);
        } else if (state->receivingFileId) {
            // A file id is a few digits; longer text is kept only far enough to stay invalid.
            if (state->fileIdText.size() <= kMaxFileIdTextBytes)
                state->fileIdText.append(data, std::min(length, kMaxFileIdTextBytes + 1));
        }
    };
    auto onFinish = [this, state, paramFileId, deviceId = std::move(deviceId)](std::optional<std::string> error) mutable {
        if (state->answered)
            return;
        auto cb = std::move(state->callback);
        if (state->tooLarge) {
            response::msg(std::move(cb), 413, "Upload file exceeds the 32 MB limit");
            return;
        }
        if (error) {
            response::msg(std::move(cb), 400, "Invalid multipart upload request");
            return;
        }
        std::optional<std::uint8_t> fileId = paramFileId;
        if (!fileId && !state->fileIdText.empty())
            fileId = detail::parseFileIdText(state->fileIdText);
        if (!fileId) {
            response::msg(std::move(cb), 400, "fileId must be in range 0..254");
            return;
        }
        if (!state->sawFile || state->data.empty()) {
            response::msg(std::move(cb), 400, "Missing multipart file field 'file'");
            return;
        }
        auto rdm = services_->rdmFtc;
        server_.runBlocking(
            BlockingKind::Transfer, std::move(cb),
            [rdm, deviceId, id = *fileId, data = std::move(state->data)](std::stop_token stop,
                                                                         web::ResponseCallback reply) mutable {
                std::stop_callback cancelOnStop(stop, [&rdm, &deviceId] {
                    if (rdm.cancel)
                        rdm.cancel(deviceId);
                });
                try {
                    if (!rdm.upload)
                        throw std::runtime_error("RDM FTC is unavailable");
                    const nlohmann::json result = rdm.upload(deviceId, id, std::move(data));
                    response::json(std::move(reply), 200, result);
                } catch (const std::exception& e) {
                    respondTransferError(std::move(reply), e, false);
                }
            });
    };
    stream->setStreamReader(
        web::RequestStreamReader::newMultipartReader(request, std::move(onHeader), std::move(onData), std::move(onFinish)));
}

void DeviceHttpNX::handleRdmFtcDownload(const web::HttpRequestPtr& request, web::ResponseCallback&& callback,
                                        std::string deviceId) {
    std::optional<std::uint8_t> fileId;
    if (request->hasParameter("fileId"))
        fileId = detail::parseFileIdText(request->getParameter("fileId"));
    std::vector<std::uint8_t> key;
    if (!request->body().empty()) {
        nlohmann::json body;
        if (!ks::json::parseBounded(request->body(), body)) {
            response::msg(std::move(callback), 400, "Invalid RDM FTC download request");
            return;
        }
        if (body.is_object()) {
            if (!fileId) {
                if (const auto it = body.find("fileId"); it != body.end()) {
                    if (it->is_number()) {
                        if (const auto value = ks::json::wholeNumberIn(*it, 0, 254))
                            fileId = static_cast<std::uint8_t>(*value);
                    } else if (it->is_string()) {
                        fileId = detail::parseFileIdText(it->get_ref<const std::string&>());
                    }
                }
            }
            if (const auto it = body.find("downloadKey"); it != body.end() && it->is_string()) {
                const auto& text = it->get_ref<const std::string&>();
                key.assign(text.begin(), text.end());
            }
            if (const auto it = body.find("downloadKeyHex"); it != body.end() && it->is_string()) {
                auto hex = parseRdmFtcDownloadKeyHex(it->get_ref<const std::string&>());
                if (!hex) {
                    response::msg(std::move(callback), 400, "downloadKeyHex must contain at most 16 hexadecimal bytes");
                    return;
                }
                key = std::move(*hex);
            }
        }
    }
    if (!fileId) {
        response::msg(std::move(callback), 400, "fileId must be in range 0..254");
        return;
    }
    if (key.size() > 16) {
        response::msg(std::move(callback), 400, "downloadKey must be at most 16 bytes");
        return;
    }
    auto rdm = services_->rdmFtc;
    server_.runBlocking(BlockingKind::Transfer, std::move(callback),
                        [rdm, deviceId = std::move(deviceId), id = *fileId,
                         key = std::move(key)](std::stop_token stop, web::ResponseCallback reply) {
                            std::stop_callback cancelOnStop(stop, [&rdm, &deviceId] {
                                if (rdm.cancel)
                                    rdm.cancel(deviceId);
                            });
                            try {
                                if (!rdm.download)
                                    throw std::runtime_error("RDM FTC is unavailable");
                                std::string filename;
                                const auto bytes = rdm.download(deviceId, id, key, filename);
                                auto out = web::HttpResponse::newTextResponse(std::string(bytes.begin(), bytes.end()), 200,
                                                                              "application/octet-stream");
                                out->setHeader("Content-Disposition", web::attachmentDisposition(filename));
                                auto cb = std::move(reply);
                                cb(out);
                            } catch (const std::exception& e) {
                                respondTransferError(std::move(reply), e, true);
                            }
                        });
}

} // namespace ks::http
