// The host's own work on a request's fields and its reply's text, without
// the socket, the head or the handler: a form decoded, each field beyond the
// three that name the call made a value and set on the request, the values
// read back and replied, the reply's envelope written. The same requests as
// http_compare.sh's reply and fields parts, so that what those rows show per
// byte and per field can be told apart from the kernel's share of it, and
// two builds compared where a served run's spread is wider than the
// difference (bench/field_path_compare.sh runs them in turns).

#include <benchmark/benchmark.h>
#include <json/value.h>

#include <string>
#include <string_view>

#include "host/host.h"
#include "host/params.h"

namespace {

constexpr std::string_view kCallFields[] = {"api", "version", "method"};

bool NamesTheCall(const std::string& name) {
    for (const std::string_view call : kCallFields) {
        if (name == call) {
            return true;
        }
    }
    return false;
}

// As the front does: decode, then every field but the three as a value.
void SetFields(std::string_view form, orvahost::Request* request) {
    orvahost::Fields fields;
    std::string error;
    if (!orvahost::DecodeForm(form, &fields, &error)) {
        std::abort();
    }
    for (const auto& field : fields) {
        if (!NamesTheCall(field.first)) {
            request->Set(field.first, orvahost::FieldValue(field.second));
        }
    }
}

// The 8 KiB text of http_compare.sh's reply part: blanks, quotes, a
// backslash and a two-byte letter in each 64 bytes once decoded.
std::string EchoForm(std::size_t size) {
    std::string text;
    if (size <= 64) {
        text.assign(size, 'a');
    } else {
        for (std::size_t i = 0; i < size / 64; ++i) {
            text += "folder/sub+folder/file-name.txt+size+12345+%22quoted%22+caf%C3%A9+C:%5Cd+x";
        }
    }
    return "api=Bench&version=1&method=echo&text=" + text;
}

// The fields part's get: COUNT fields in all, the extra ones a mix of
// words, numbers, booleans and quoted texts.
std::string GetForm(int count) {
    const char* const kinds[] = {"word", "12", "true", "-1.5", "%22text%22", "007"};
    std::string form = "api=ORVA.ZEF.Server&version=1&method=get";
    for (int i = 3; i < count; ++i) {
        form += "&f" + std::to_string(i) + "=" + kinds[i % 6];
    }
    return form;
}

void Echo(benchmark::State& state) {
    const std::string form = EchoForm(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        orvahost::Request request;
        SetFields(form, &request);
        orvahost::Response response;
        static_cast<ORVA::APIResponse&>(response).SetSuccess(
            request.GetParam("text", Json::Value("")));
        benchmark::DoNotOptimize(orvahost::Envelope(response.Replies().front()));
    }
}
BENCHMARK(Echo)->Arg(16)->Arg(8192);

void Get(benchmark::State& state) {
    const std::string form = GetForm(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        orvahost::Request request;
        SetFields(form, &request);
        benchmark::DoNotOptimize(request.GetParam("additional", Json::Value()));
    }
}
BENCHMARK(Get)->Arg(3)->Arg(8)->Arg(32);

}  // namespace

BENCHMARK_MAIN();
