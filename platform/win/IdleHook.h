#pragma once
// Work a thread may put off until it has nothing else to do: the hook runs on a thread each time it is about
// to block in one of this layer's waits (GetMessageW, MsgWaitForMultipleObjects, ServeIncoming, the wait for a
// reply, WaitForSingleObject and the other waits on handles, SendMessageW to another thread, Sleep). A wait
// that only polls (time-out 0) does not run it. The bus layer sends the one-way calls it has gathered from
// here, so a lone event leaves as soon as its thread goes idle.
//
// The hook must not wait itself (no call into this layer's waits); it may take locks of its own.
namespace kel::win {

using IdleHook = void (*)();

// Process-wide, one hook; set during static initialisation (null removes it).
void SetIdleHook(IdleHook hook);
// What the layer's waits call before they block.
void RunIdleHook();

}  // namespace kel::win
