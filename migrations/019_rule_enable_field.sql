-- +goose Up
ALTER TABLE public.commands ADD COLUMN enabled bool NOT NULL DEFAULT true;
