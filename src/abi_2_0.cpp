// The 2.0 entry points that returned the outcome, for programs built against
// 2.0.x: their OmbrelDictraOutcome is the 2.0 one (no attempts or timings),
// and they call Submit and SubmitAudio by their 2.0 names. Since 2.1.0 those
// functions return the larger outcome under tagged names (see
// OMBREL_DICTRA_OUTCOME_2_1), so the 2.0 names are defined here, under their
// exact Itanium C++ ABI symbols, returning the 2.0 layout.
//
// A member function that returns a class through memory receives the result's
// address before `this`, so a free function (result, client, argument) has
// the same calling convention as the 2.0 member function.
#include <string>

#include "ombrel_dictra/client.h"
#include "ombrel_dictra/outcome.h"
#include "ombrel_dictra/status.h"

namespace ombrel_dictra {
namespace abi_2_0 {

// OmbrelDictraOutcome as 2.0.x laid it out.
struct Outcome {
    OmbrelDictraStatus status = OmbrelDictraStatus::InternalError;
    long http_status = 0;
    std::string answer;
    std::string message;
    std::string detail;
};

Outcome narrowed(OmbrelDictraOutcome&& o) noexcept {
    Outcome old;
    old.status = o.status;
    old.http_status = o.http_status;
    old.answer.swap(o.answer);
    old.message.swap(o.message);
    old.detail.swap(o.detail);
    return old;
}

#if defined(__GNUC__) && defined(__x86_64__) && defined(_GLIBCXX_USE_CXX11_ABI) && _GLIBCXX_USE_CXX11_ABI
// OmbrelDictraApi::Submit(std::string const&) and ::SubmitAudio(std::string const&) of 2.0.
__attribute__((visibility("default"))) Outcome submit_2_0(OmbrelDictraApi* client, const std::string& fileURI) __asm__(
    "_ZN15OmbrelDictraApi6SubmitERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");
__attribute__((visibility("default"))) Outcome
submit_audio_2_0(OmbrelDictraApi* client, const std::string& audio) __asm__(
    "_ZN15OmbrelDictraApi11SubmitAudioERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");

Outcome submit_2_0(OmbrelDictraApi* client, const std::string& fileURI) { return narrowed(client->Submit(fileURI)); }
Outcome submit_audio_2_0(OmbrelDictraApi* client, const std::string& audio) {
    return narrowed(client->SubmitAudio(audio));
}
#endif

}  // namespace abi_2_0
}  // namespace ombrel_dictra
