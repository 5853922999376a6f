/* Wire format: checksum, payload scramble, AES-128 header cipher, packet
   framing and the message catalogue with its send and read functions. The
   layer's code includes this header; each concern has its own beneath it
   (layouts and catalogue, codec, AES and key ring, messages), so that a
   program outside the library takes only what it uses. */
#ifndef QLX_WIRE_INTERNAL_H
#define QLX_WIRE_INTERNAL_H

#include "../frame/frame_internal.h"
#include "wire_layout.h"
#include "wire_codec.h"
#include "wire_aes.h"
#include "wire_messages.h"

#endif
