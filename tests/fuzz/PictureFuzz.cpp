// Pictures come from anywhere: a drop, a file put into the image folder, the
// decrypted bytes of a private note's picture. The header read and the decoder
// must neither crash nor allocate beyond the picture bound (the runs use
// -malloc_limit_mb), and they must agree with each other.

#include "FuzzHelpers.h"
#include "pictures/PictureDecoder.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto header = PictureDecoder::readHeader (data, size);
    const auto image = PictureDecoder::decode (data, size);

    if (image.isValid())
    {
        KIVJOTLING_FUZZ_CHECK (header.isAcceptable(),
                               "a picture was decoded whose header is refused");
        KIVJOTLING_FUZZ_CHECK (image.getWidth() == header.width && image.getHeight() == header.height,
                               "the decoded picture's size differs from its header's");
        KIVJOTLING_FUZZ_CHECK (PictureDecoder::isWithinBound (image.getWidth(), image.getHeight(), header.isSlowKind),
                               "a picture beyond the bound was decoded");
    }

    return 0;
}
