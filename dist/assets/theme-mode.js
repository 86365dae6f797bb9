// The shared foundation of both pages: native calls and events, the foreground space, translated
// texts, the themes, drafts, pictures, toasts and clipboard helpers. Views import from here.
export {
  invoke, invokeRaw, answerValue, listen, once, emit, emitTo, windowOp, openUrl,
  foregroundSpace, adoptForegroundSpace, setForegroundSpace, onForegroundChange,
  invokeInSpace, invokeRawInSpace, invokeForSpace, LAST_SPACE_KEY,
} from './ipc.js';
export { translate, translateIn, currentLang, applyStaticI18n, initLanguage, setLanguage, resolveLang } from './i18n.js';
export { initThemeMode, themeMode, setThemeMode } from './theme.js';
export { saveDraft, loadDraft, clearDraft } from './drafts.js';
export {
  listSpaces, createSpace, renameSpace, joinSpace, joinSpaceCancel, resetSpace, moveItemToSpace,
  spaceDisplayName, spaceDisplayNames, syncDotClass, syncDot, moveOutcomeText, restoreLastSpace,
  setMovePartial, getMovePartial, clearMovePartial,
} from './spaces.js';
export { pointToast, bottomToast, bottomToastMs, copyButton, copyText } from './toast.js';
export {
  pendingImages, attachImage, pasteAttach, itemImageStrip, thumbnailFor, fullImage, evictImage,
  openGallery, openImagePreview, closeImageOverlay, imageOverlayOpen, linkifyText, linkifySegments,
  copyImageToClipboard, growNotebookWindow, shrinkPlan, thumbPlan,
} from './item-images.js';
