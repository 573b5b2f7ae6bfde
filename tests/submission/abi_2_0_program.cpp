// Built against the 2.0.0 header only: its OmbrelDictraOutcome is the 2.0
// one, and its calls bind to the 2.0 symbols, as an old program's do.
#include "abi_2_0_program.h"

#include "v2_0/OmbrelDictraApi.h"

namespace submission_test {

Program20Result run_2_0_program(const std::string& host, const std::string& ca_bundle, const std::string& secret_id,
                                const std::string& secret_key) {
    Program20Result r;
    OmbrelDictraApi client;
    client.SetMessageSink({});
    if (!client.SetServiceHost(host) || !client.SetCaBundle(ca_bundle) ||
        !client.SetOmbrelConfig(secret_id, secret_key, "16k", "0", "wav"))
        return r;
    const OmbrelDictraOutcome o = client.Submit("https://audio.example/clip.wav");
    r.status = static_cast<int>(o.status);
    r.http_status = o.http_status;
    r.answer = o.answer;
    r.message = o.message;
    r.detail = o.detail;
    r.ok = o.ok();
    r.send_result = client.SendVoiceData("https://audio.example/clip.wav", r.send_answer);
    return r;
}

}  // namespace submission_test
