// Notes shared by two methods: add takes the lock, list sorts them without
// it. Each method alone from many threads keeps the contract (list on an
// empty store writes nothing); only the two called mixed race.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "module/api_entry.h"

namespace {

// The store starts again past this many notes, so that it stays small.
constexpr std::size_t kMaxNotes = 64;

// Constant-initialised: no code runs at load.
std::mutex gMutex;
std::vector<std::string>* gNotes = nullptr;

std::vector<std::string>& Notes() {
    if (gNotes == nullptr) {
        gNotes = new std::vector<std::string>();
    }
    return *gNotes;
}

void Add(ORVA::APIRequest*, ORVA::APIResponse* response) {
    const std::lock_guard<std::mutex> lock(gMutex);
    std::vector<std::string>& notes = Notes();
    if (notes.size() == kMaxNotes) {
        std::vector<std::string>().swap(notes);
    }
    notes.push_back("note " + std::to_string(notes.size() % 7));
    response->SetSuccess(Json::Value(Json::UInt64{notes.size()}));
}

void List(ORVA::APIRequest*, ORVA::APIResponse* response) {
    if (gNotes == nullptr) {
        response->SetSuccess(Json::Value(0));
        return;
    }
    std::vector<std::string>& notes = *gNotes;
    std::sort(notes.begin(), notes.end());
    response->SetSuccess(Json::Value(Json::UInt64{notes.size()}));
}

}  // namespace

extern "C" const APIEntry gTable[] = {
    {"T.Race", 1, "add", Add},
    {"T.Race", 1, "list", List},
    {nullptr, 0, nullptr, nullptr},
};

extern "C" const APIEntry* GetAPITable(void) {
    return gTable;
}
