#include "SettingsPanel.h"

SettingsPanel::SettingsPanel (KivJotlingAudioProcessor& processor, std::function<void()> closeAction)
    : audioProcessor (processor),
      onClose (std::move (closeAction))
{
}

SettingsPanel::~SettingsPanel() = default;
