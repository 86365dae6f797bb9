// The notebook page's entry to the tags view, the search view and the settings panel. A view is
// mounted as VIEWS[name](container, {navigate}) and returns {unmount, onFocus}; `navigate(view,
// handover)` is the page's view switch. The settings panel lives outside the views.
import { mountTopics } from './topics.js';
import { mountSearch } from './search.js';

export const VIEWS = { topics: mountTopics, search: mountSearch };
export {
  openSettings, settingsOpen, configureSettings, wireSettingsEntry, followSettingsRequests,
} from './settings.js';
