/* Text from the network made safe to write: the one escape that every log
 * line and every screen text holding a peer's words goes through, so that no
 * peer can start a log line or put a control code on the screen. Pure; called
 * from any module on the firmware's one thread. */
#ifndef VORN_NETTEXT_H
#define VORN_NETTEXT_H

/* Copies text into out (size bytes, size >= 1), each control character
 * (0x01-0x1F, 0x7F) written as "\xHH", everything else as it is; an escape is
 * never cut, so out may end early. Returns the length written. out and text
 * must not overlap. */
int ntEscape(char *out, int size, const char *text);

/* 1 when text holds a control character that ntEscape would rewrite. */
int ntNeedsEscape(const char *text);

#endif
