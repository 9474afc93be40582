// Another developer's module that answers with codes of its own: one that
// no table of the host holds, with an error reference as its data; one that
// libZEFServer's API also answers with, for another reason; and the utility
// library's wrong-type code.
#include <json/value.h>

#include "module/api_entry.h"
#include "util/error.h"
#include "util/param.h"

namespace {

constexpr int kOwnCode = 4321;
constexpr int kCodeOfAnotherApi = 600;
constexpr int kEngineNotEnabled = 210;
constexpr int kLine = 57;

void Own(ORVA::APIRequest*, ORVA::APIResponse* response) {
    response->SetError(kOwnCode, ORVA_ZEF::GenErr(kEngineNotEnabled, kLine));
}

void Shared(ORVA::APIRequest*, ORVA::APIResponse* response) {
    response->SetError(kCodeOfAnotherApi, Json::Value());
}

void Wrong(ORVA::APIRequest*, ORVA::APIResponse* response) {
    response->SetError(ORVA_ZEF::kParamWrongType, Json::Value());
}

}  // namespace

extern "C" const APIEntry gTable[] = {
    {"ORVA.Test.Codes", 1, "own", Own},
    {"ORVA.Test.Codes", 1, "shared", Shared},
    {"ORVA.Test.Codes", 1, "wrong", Wrong},
    {nullptr, 0, nullptr, nullptr},
};

extern "C" const APIEntry* GetAPITable(void) {
    return gTable;
}
