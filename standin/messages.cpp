// Messages to the user: kept in order with their kind, each bounded.
#include "host.h"

#include <cstdarg>
#include <cstdio>

extern "C" {

// Both senders bound their text in a local buffer and pass it here, where it is counted in the
// current scope, if there is one, and appended to host.messages; the rks calls read that list by
// index or clear it. A null text or a wrong tool handle is told as a breach, yet the message still
// goes on to be stored.
static void SendMessage(ToolHandle tool, int kind, const char* call, const char* text)
{
    Scope* scope = CurrentScope();
    if (scope != nullptr) {
        ++scope->messages;
        if (scope->kind == ScopeKind::Start && tool != scope->tool)
            Breach("%s was given a tool handle other than the one the host passed to the start callback.", call);
    }
    try {
        host.messages.push_back(Message{kind, text});
    } catch (const std::bad_alloc&) {
        Breach("A message could not be kept: the host is out of memory.");
    }
}

RKAPI void RK_CALL rkSendError(ToolHandle tool, const char* text)
{
    CountCall(RKS_CALL_SEND_ERROR);
    if (text == nullptr) {
        Breach("rkSendError was given a null text.");
        text = "";
    }
    // Holds 1023 characters and the terminator: a text of 2000 loses its last 977.
    char bounded[1024];
    snprintf(bounded, sizeof bounded, "%s", text);
    SendMessage(tool, RKS_ERROR, "rkSendError", bounded);
}

RKAPI void RK_CALL rkSendStatus(ToolHandle tool, const char* format, ...)
{
    CountCall(RKS_CALL_SEND_STATUS);
    // Starts empty, so that a null format still sends a message, with no text.
    char text[1024] = "";
    if (format == nullptr) {
        Breach("rkSendStatus was given a null format.");
    } else {
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
    }
    SendMessage(tool, RKS_STATUS, "rkSendStatus", text);
}

RKAPI int RK_CALL rksMessageCount(void)
{
    return (int)host.messages.size();
}

RKAPI const char* RK_CALL rksMessage(int index, int* kind)
{
    if (index < 0 || (size_t)index >= host.messages.size())
        return nullptr;
    if (kind)
        *kind = host.messages[(size_t)index].kind;
    // Points into the stored message: a later send may move it and rksClearMessages ends it.
    return host.messages[(size_t)index].text.c_str();
}

RKAPI void RK_CALL rksClearMessages(void)
{
    if (CalledFromPluginCode("rksClearMessages"))
        return;
    host.messages.clear();
}

} // extern "C"
