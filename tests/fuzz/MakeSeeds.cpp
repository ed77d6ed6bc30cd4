// Writes the seeds of the corpus that are made by the plug-in's own code (the
// saved states, as a processor saves them) or by JUCE (the JPEG pictures):
//
//   cmake --build <fuzz build> --target KivJotlingFuzzSeeds
//   <fuzz build>/KivJotlingFuzzSeeds tests/fuzz/corpus
//
// The other seeds are small files written by hand.

#include "state/NoteStateCodec.h"
#include <juce_graphics/juce_graphics.h>

#include <tuple>

namespace
{
    void save (const juce::String& path, const void* data, size_t size)
    {
        if (! juce::File (path).replaceWithData (data, size))
            std::fprintf (stderr, "cannot write %s\n", path.toRawUTF8());
    }
}

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }

    const juce::String dir (argv[1]);

    for (auto [w, h, q] : { std::tuple { 8, 8, 0.5f }, std::tuple { 17, 9, 0.9f } })
    {
        juce::Image image (juce::Image::RGB, w, h, true);
        juce::Graphics g (image);
        g.setGradientFill (juce::ColourGradient (juce::Colours::red, 0, 0, juce::Colours::blue, (float) w, (float) h, false));
        g.fillAll();
        juce::MemoryOutputStream out;
        juce::JPEGImageFormat format;
        format.setQuality (q);
        format.writeImageToStream (image, out);
        save (dir + "/Picture/gradient-" + juce::String (w) + "x" + juce::String (h) + ".jpg", out.getData(), out.getDataSize());
    }

    NoteFields shared;
    shared.mode = JotlingMode::Shared;
    shared.instanceId = "1f0c9a3b";
    shared.pinCode = "8695";
    shared.blocks.add ({ false, "First line\nsecond line with ü" });
    shared.blocks.add ({ true, "Jotling Pic/photo.png" });
    shared.blocks.add ({ false, "after the picture" });

    NoteFields priv;
    priv.mode = JotlingMode::Private;
    priv.instanceId = "77aa0c12";
    priv.pinCode = "1234";
    priv.sessionFolder = juce::File ("/tmp");
    priv.sessionFolderIsManual = true;
    priv.blocks.add ({ true, "Jotling Pic/scan.enc" });

    for (auto [note, name] : { std::pair { &shared, "shared-text-and-picture.bin" }, std::pair { &priv, "private-chosen-folder.bin" } })
    {
        juce::MemoryBlock block;
        NoteStateCodec::write (*note, block);
        save (dir + "/State/" + name, block.getData(), block.getSize());
    }

    return 0;
}
