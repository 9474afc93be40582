// A module with one method for each way a handler breaks the host's
// contract, and one that keeps it: zefhost --check must name each faulty
// method with its fault and pass the good one.
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "module/api_entry.h"

namespace {

void Keeps(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    const Json::Value text = request->GetParam("text", Json::Value());
    response->SetSuccess(Json::Value(text.isString() ? "a string" : "something else"));
}

void RepliesTwice(ORVA::APIRequest*, ORVA::APIResponse* response) {
    response->SetSuccess(Json::Value("first"));
    response->SetSuccess(Json::Value("second"));
}

void RepliesNever(ORVA::APIRequest*, ORVA::APIResponse*) {}

void Throws(ORVA::APIRequest*, ORVA::APIResponse*) {
    throw std::runtime_error("the faulty module gave up");
}

// Takes the first of a list of names as though a list were never empty.
void CrashesOnAnEmptyList(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    const Json::Value names = request->GetParam("names", Json::Value());
    if (!names.isArray()) {
        response->SetError(401, Json::Value());
        return;
    }
    std::vector<std::string> list;
    for (const Json::Value& name : names) {
        list.push_back(name.isString() ? name.asString() : "?");
    }
    const std::string first = *list.data();
    response->SetSuccess(Json::Value(first));
}

// Keeps a copy of every reply it makes and never lets go of it.
void Leaks(ORVA::APIRequest*, ORVA::APIResponse* response) {
    const auto* kept = new std::string(200, 'x');
    response->SetSuccess(Json::Value(*kept));
}

void PrintsToStdout(ORVA::APIRequest*, ORVA::APIResponse* response) {
    std::printf("faulty module: called\n");
    response->SetSuccess(Json::Value());
}

// The call under way, kept where every thread sees it: a second call that
// comes in meanwhile takes it over, and one response gets two replies
// while another gets none.
ORVA::APIResponse* gCurrent = nullptr;
void SharesStateWithoutALock(ORVA::APIRequest*, ORVA::APIResponse* response) {
    gCurrent = response;
    Json::Value list(Json::arrayValue);
    for (int i = 0; i < 16; ++i) {
        list.append(i);
    }
    std::this_thread::yield();
    gCurrent->SetSuccess(list);
}

void BlocksForTenSeconds(ORVA::APIRequest*, ORVA::APIResponse* response) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    response->SetSuccess(Json::Value());
}

}  // namespace

extern "C" const APIEntry gTable[] = {
    {"T.Faulty", 1, "keeps", Keeps},
    {"T.Faulty", 1, "twice", RepliesTwice},
    {"T.Faulty", 1, "never", RepliesNever},
    {"T.Faulty", 1, "throws", Throws},
    {"T.Faulty", 1, "crashes", CrashesOnAnEmptyList},
    {"T.Faulty", 1, "leaks", Leaks},
    {"T.Faulty", 1, "prints", PrintsToStdout},
    {"T.Faulty", 1, "races", SharesStateWithoutALock},
    {"T.Faulty", 1, "blocks", BlocksForTenSeconds},
    {nullptr, 0, nullptr, nullptr},
};

extern "C" const APIEntry* GetAPITable(void) {
    return gTable;
}
