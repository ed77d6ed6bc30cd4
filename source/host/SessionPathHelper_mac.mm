#include "host/SessionPathHelper.h"

#import <AppKit/AppKit.h>

namespace SessionPathHelper
{
    juce::StringArray getPlatformWindowDocumentPaths()
    {
        juce::StringArray paths;

        @autoreleasepool
        {
            for (NSWindow* window in [[NSApplication sharedApplication] windows])
            {
                NSURL* url = [window representedURL];

                if (url == nil || [url path] == nil)
                    continue;

                paths.add (juce::String::fromUTF8 ([[url path] UTF8String]));
            }
        }

        return paths;
    }
}
