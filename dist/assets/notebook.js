import { startPage } from './page-demo.js';

startPage('list_ideas');
