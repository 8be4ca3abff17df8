#pragma once

#include "ui/indicators/animation_clock.h"
#include "ui/indicators/indicator_style.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QAbstractButton;
class QComboBox;
class QLabel;
class QPushButton;
class QSlider;
class RecordingIndicatorView;

// The symbol family of the tray icon, stored under "selectedAppIcon"
// (default "mic"; the tray's icon reads it).
enum class AppIconOption { mic, waveform, mouth };

QString rawValue(AppIconOption option);
// Exact, case-sensitive; none for any other string.
std::optional<AppIconOption> appIconOptionFromRawValue(const QString& raw);
const QList<AppIconOption>& allAppIconOptions();
QString titleKey(AppIconOption option);  // "app_icon.mic" ...
QString title(AppIconOption option);
// The symbol of the option's tile: "mic.fill", "waveform", "mouth.fill".
QString symbolName(AppIconOption option);

// The settings page of the indicator's style and position and of the tray
// icon's family. Each choice is stored the moment it is made: the style and
// the position through RecordingIndicatorStyleManager::shared(), the icon
// under "selectedAppIcon". A live preview shows the chosen style at a test
// level, or fed by a simulated voice (a new level every 0.05 s, blending
// three fifths of the last one with two fifths of a random value from 0.1 to
// 0.9); leaving the page ends the simulation and puts the level back to 0.
// A stored string that names no choice selects no row (the style resolves
// to the pulse badge for its summary and the preview). Main thread.
class PersonalizationSettingsView : public QWidget {
    Q_OBJECT
public:
    explicit PersonalizationSettingsView(AnimationClock& clock = AnimationClock::steady(), QWidget* parent = nullptr);
    ~PersonalizationSettingsView() override;

    double previewAudioLevel() const { return previewAudioLevel_; }
    // The slider's value.
    void setPreviewAudioLevel(double level);
    bool isAnimatingPreview() const { return previewTimer_ != nullptr; }
    // The simulation button.
    void toggleSimulation();

    QComboBox* stylePicker() const { return stylePicker_; }
    QComboBox* positionPicker() const { return positionPicker_; }
    QLabel* styleSummary() const { return summary_; }
    QSlider* levelSlider() const { return slider_; }
    QPushButton* simulationButton() const { return simulate_; }
    QAbstractButton* iconTile(AppIconOption option) const;
    // The indicator the preview shows (42 seconds, no tap action).
    RecordingIndicatorView* previewIndicator() const;
    // Draws `r` (0.1 ... 0.9) for each simulated firing; none: the system's
    // random numbers. Tests fix the draws.
    void setRandomSource(std::function<double()> source) { random_ = std::move(source); }

signals:
    void previewAudioLevelChanged(double level);

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void refreshChoices();
    void rebuildPreview();
    void simulateFiring();
    void stopSimulation();

    AnimationClock& clock_;
    double previewAudioLevel_ = 0.0;
    std::unique_ptr<AnimationClock::Timer> previewTimer_;
    std::function<double()> random_;

    QComboBox* stylePicker_ = nullptr;
    QComboBox* positionPicker_ = nullptr;
    QLabel* summary_ = nullptr;
    QWidget* stage_ = nullptr;
    QPointer<RecordingIndicatorView> preview_;
    std::optional<RecordingIndicatorStyle> previewStyle_;
    QSlider* slider_ = nullptr;
    QPushButton* simulate_ = nullptr;
    QList<QAbstractButton*> tiles_;
};
