/*
 * Answers a read of the service's state: whether it is enabled, whether it is multi-client and
 * what it is doing. The handler checks its arguments, reads the engine's status into its own
 * record, then has a second record answer the multi-client question. The reply is built only after
 * both reads succeed, and the record destructors do the releasing on the way out.
 */
#include <syslog.h>

#include <cstring>

#include "module/handlers.h"
#include "module/zef_engine.h"
#include "server/frame.h"
#include "util/attr_writer.h"

namespace {

constexpr char kSource[] = "get";
constexpr char kAdditionalParam[] = "additional";
constexpr char kMultiSourceTag[] = "ZEFMULTI-SRC-SUPPORT";
constexpr int kStateSyncing = 1;
constexpr int kStateIdle = 0;
constexpr int kErrorMultiClientCheck = 600;
constexpr int kErrorStatusRead = 601;

// An engine status record, zeroed on creation and handed back to the engine
// on every way out of its scope, so a throwing reply still releases it.
class StatusRecord {
public:
    StatusRecord() : record_{} {}
    ~StatusRecord() { zef_svr_put_status(&record_); }
    // A copy would run its own destructor and hand the same filled contents back twice.
    StatusRecord(const StatusRecord&) = delete;
    StatusRecord& operator=(const StatusRecord&) = delete;

    int Fill() { return zef_svr_get_status(&record_); }
    const zef_svr_status& operator*() const { return record_; }
    const zef_svr_status* operator->() const { return &record_; }

private:
    zef_svr_status record_;
};

const char* ActivityName(int32_t state) {
    switch (state) {
        case kStateSyncing:
            return "syncing";
        case kStateIdle:
            return "idle";
        default:
            return "unknown";
    }
}

// Asks the engine with a record of its own, so the handler's record stays
// untouched. Sets *isMultiClient only on success.
int CheckMultiClient(bool* isMultiClient) {
    int result = -1;
    StatusRecord status;
    // A null support string counts as multi-client, as does an exact match with the tag; other
    // text, such as "other", gives false.
    if (status.Fill() >= 0) {
        *isMultiClient =
            status->support == nullptr || std::strcmp(status->support, kMultiSourceTag) == 0;
        result = 0;
    }
    return result;
}

}  // namespace

void GetServerV1(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    bool isMultiClient = false;
    // Built before the argument check, so a refused call also hands a record back; zeroing on
    // creation keeps its contents defined.
    StatusRecord status;
    ORVA_ZEF::AttrWriter writer;
    Json::Value reply(Json::objectValue);

    if (zef_frame::RefuseMissingArguments(request, response)) {
        return;
    }
    writer.init(request->GetParam(kAdditionalParam, Json::Value(Json::nullValue)));

    if (status.Fill() < 0) {
        syslog(LOG_ERR, "%s:%d Fail to get ZEF status", kSource, __LINE__);
        zef_frame::ReplyError(*response, kErrorStatusRead);
        return;
    }
    if (CheckMultiClient(&isMultiClient) != 0) {
        syslog(LOG_ERR, "%s:%d Fail to check ZEF is multi-client", kSource, __LINE__);
        zef_frame::ReplyError(*response, kErrorMultiClientCheck);
        return;
    }

    writer.Write(reply, "enable", Json::Value(status->enabled != 0));
    writer.Write(reply, "is_multi_client", Json::Value(isMultiClient));
    // An enabled service in state 1 reports "syncing"; with enabled 0 no activity is written.
    if (reply["enable"].asBool()) {
        writer.Write(reply, "status", Json::Value(ActivityName(status->state)));
    }
    response->SetSuccess(reply);
}
