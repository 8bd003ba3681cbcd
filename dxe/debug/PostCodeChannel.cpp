// The post-code debug channel.
#include "dxe/debug/PostCodeChannel.h"

#include "dxe/access/Access.h"
#include "dxe/debug/DebugSettings.h"

// Sends the start marker as one 32-bit write, each byte as an 8-bit write to the same port, then
// the end marker; a NULL Text sends only the two markers.
VOID PostCodeWrite(const UINT8 *Text, UINTN Length) {
  UINTN Port = mDebugSettings.PostCodePort;
  UINT32 Marker = PostCodeStartMarker;
  PortWriteWidth(AccessWidth32, Port, &Marker);
  for (UINTN Index = 0; Text != NULL && Index < Length; Index++) {
    PortWriteWidth(AccessWidth8, Port, &Text[Index]);
  }
  Marker = PostCodeEndMarker;
  PortWriteWidth(AccessWidth32, Port, &Marker);
}

VOID PostCodeChannelWrite(const CHAR8 *Text, UINTN Length) { PostCodeWrite((const UINT8 *)Text, Length); }
